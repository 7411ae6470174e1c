// SPDX-License-Identifier: MIT
// Shared setup of the file-operation tests on the simulated bus (the file_*_test.cpp files): the
// families they use, FileEntry records, and Fs, one formatted device on a bus of one simulator
// build with a method per file operation. Contents are checked in the simulator's memory with the
// image checker.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fs_image.h"
#include "image_checker.h"

namespace file_ops {

using transport_test::Bytes;
using transport_test::Device;
using transport_test::DeviceSpec;
using transport_test::Driver;
using transport_test::kPageSize;
using zumf_test::ImageReport;
using zumf_test::SimBus;

struct FamilyInfo {
    uint8_t family;
    int pages;
    int memory_type;
};
constexpr FamilyInfo kFamilies[] = {
    {0x08, 4, MEM_NVRAM},          {0x06, 16, MEM_NVRAM}, {0x0A, 64, MEM_NVRAM}, {0x0C, 256, MEM_NVRAM},
    {0x1C, 4, MEM_NVRAM_COUNTER},  {0x1D, 16, MEM_NVRAM_COUNTER},           {0x18, 16, MEM_SHA},
    {0x14, 1, MEM_EEPROM_OTP},     {0x23, 16, MEM_EEPROM},
};
inline FamilyInfo InfoFor(uint8_t family) {
    for (const FamilyInfo &f : kFamilies)
        if (f.family == family) return f;
    return {family, 0, 0};
}

constexpr uint8_t kDirectory = 127;
constexpr int16_t kMake = 0, kRemove = 1;

// A FileEntry for a name (padded with spaces to 4 characters) and an extension.
inline Bytes EntryFor(const std::string &name, uint8_t extension) {
    Bytes e(ZUMF_FILE_ENTRY_SIZE, 0);
    std::string n = name;
    n.resize(4, ' ');
    std::copy(n.begin(), n.end(), e.begin());
    e[ZUMF_FILE_ENTRY_EXTENSION] = extension;
    return e;
}
inline Bytes Name4(const std::string &name) {
    std::string n = name;
    n.resize(4, ' ');
    return Bytes(n.begin(), n.end());
}

inline Bytes Text(size_t n, uint8_t salt = 0) { return transport_test::Pattern(n, salt); }

// One device on a bus of one simulator build, selected, and formatted unless asked otherwise.
class Fs {
  public:
    Fs(Driver driver, uint8_t family, bool format = true, Bytes memory = {}, nlohmann::json extra = {})
        : bus(driver), info(InfoFor(family)) {
        device = Device(family, 0x600000 + family + (static_cast<uint64_t>(++serial_) << 8), std::move(memory));
        if (!extra.is_null()) device.extra = extra;
        bus.Add(device);
        bus.Save();
        started = bus.Start() > 0 && bus.Select(device.rom) == 1;
        if (started && format) formatted = QXFormat(h(), sb()) == 1;
    }

    int32_t h() const { return bus.handle; }
    uint8_t *sb() { return bus.sb(); }

    int16_t Create(const std::string &name, uint8_t ext, int16_t *space = nullptr, Bytes *entry_out = nullptr) {
        Bytes e = EntryFor(name, ext);
        int16_t ignored = 0;
        const int16_t r = QXCreateFile(h(), sb(), space ? space : &ignored, e.data());
        if (entry_out) *entry_out = e;
        return r;
    }
    int16_t Write(const std::string &name, uint8_t ext, Bytes data) {
        const int16_t fh = Create(name, ext);
        if (fh < 0) return fh;
        const int16_t r = QXWriteFile(h(), sb(), fh, data.data(), static_cast<int16_t>(data.size()));
        if (r < 0) QXCloseFile(h(), sb(), fh);
        return r;
    }
    int16_t Open(const std::string &name, uint8_t ext) {
        Bytes e = EntryFor(name, ext);
        return QXOpenFile(h(), sb(), e.data());
    }
    // Opens, reads with the given capacity and closes; the result and the bytes delivered.
    std::pair<int16_t, Bytes> Read(const std::string &name, uint8_t ext, int capacity = 8000) {
        const int16_t fh = Open(name, ext);
        if (fh < 0) return {fh, {}};
        Bytes buffer(static_cast<size_t>(capacity > 0 ? capacity : 0) + 64, 0xEE);
        const int16_t r = QXReadFile(h(), sb(), fh, buffer.data(), static_cast<int16_t>(capacity));
        QXCloseFile(h(), sb(), fh);
        buffer.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return {r, buffer};
    }
    int16_t Delete(const std::string &name, uint8_t ext) {
        Bytes e = EntryFor(name, ext);
        return QXDeleteFile(h(), sb(), e.data());
    }
    int16_t Attribute(const std::string &name, uint8_t ext, int16_t attribute) {
        Bytes e = EntryFor(name, ext);
        return QXAttribute(h(), sb(), attribute, e.data());
    }
    int16_t Directory(int16_t operation, const std::string &name) {
        Bytes n = Name4(name);
        return QXDirectoryMR(h(), sb(), operation, n.data());
    }
    // Changes directory: reference '\\' from the root, '.' from the current directory.
    int16_t Cd(uint8_t reference, const std::vector<std::string> &names) {
        Bytes p(ZUMF_DIRECTORY_PATH_SIZE, 0);
        p[ZUMF_DIRECTORY_PATH_COUNT] = static_cast<uint8_t>(names.size());
        p[ZUMF_DIRECTORY_PATH_REFERENCE] = reference;
        for (size_t i = 0; i < names.size(); ++i) {
            const Bytes n = Name4(names[i]);
            std::copy(n.begin(), n.end(), p.begin() + ZUMF_DIRECTORY_PATH_NAMES + 4 * static_cast<long>(i));
        }
        return QXChangeDirectory(h(), sb(), 0, p.data());
    }
    // Names of the current directory's listing, "." and ".." included.
    std::vector<std::string> List() {
        std::vector<std::string> names;
        uint8_t e[ZUMF_FILE_ENTRY_SIZE] = {};
        for (int16_t r = QXFirstFile(h(), sb(), e); r > 0 && names.size() < 300; r = QXNextFile(h(), sb(), e))
            names.emplace_back(reinterpret_cast<const char *>(e), 4);
        return names;
    }

    Bytes Memory() const { return bus.Memory(device.rom); }
    ImageReport Image() const { return zumf_test::CheckDevice(bus, device.rom, info.pages, info.memory_type); }
    // Packet data stored on a page, read from the simulator's memory.
    Bytes PacketOn(int page) const {
        const Bytes m = Memory();
        const size_t at = static_cast<size_t>(page) * kPageSize;
        const size_t length = m[at];
        if (length > 29) return {};
        return Bytes(m.begin() + static_cast<long>(at) + 1, m.begin() + static_cast<long>(at + 1 + length));
    }

    SimBus bus;
    FamilyInfo info;
    DeviceSpec device;
    bool started = false;
    bool formatted = false;

  private:
    static inline int serial_ = 0;
};

#define ASSERT_READY(fs)                  \
    ASSERT_TRUE((fs).started);            \
    ASSERT_TRUE((fs).formatted)

inline const zumf_test::ImageFile *FileIn(const zumf_test::ImageDirectory &d, const std::string &name, int ext) {
    return zumf_test::FindFile(d, name, ext);
}

// The fixture of the file-operation tests that need only the simulator build; its tests are spread
// over the test files of each operation and instantiated once (file_create_write_test.cpp).
class FileOpsTest : public ::testing::TestWithParam<Driver> {};

}  // namespace file_ops
