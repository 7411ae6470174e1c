// SPDX-License-Identifier: MIT
// Shared pieces of the program-job and add-file tests: file calls in the terms of a test (names as
// text, contents as bytes), EPROM device images built from the on-device layout, and the
// programming commands read from the simulator's trace.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "transport_fixture.h"

namespace eprom_job_test {

using transport_test::Bytes;
using transport_test::DeviceSpec;
using transport_test::Driver;
using transport_test::EncodePacket;
using transport_test::kPageSize;
using transport_test::Rom;

constexpr uint8_t kEprom1k = 0x09;      // memory type 2, 4 pages
constexpr uint8_t kEpromExt16k = 0x0B;  // memory type 3, 64 pages
constexpr uint8_t kEpromExt64k = 0x0F;  // memory type 3, 256 pages
constexpr uint8_t kEpromSwitch = 0x12;  // memory type 4, 4 pages
constexpr uint8_t kNvram = 0x0C;

// Status memory of memory type 3: used bits from status byte 64, redirection bytes from 256.
constexpr int kExtUsedBits = 64;
constexpr int kExtRedirection = 256;
constexpr uint8_t kProgramData = 0x0F;
constexpr uint8_t kProgramStatus = 0x55;
constexpr uint8_t kMatchRom = 0x55;
constexpr size_t kProgramJobFlag = 0;

inline std::string Padded(const std::string &name) { return (name + "    ").substr(0, 4); }

// A FileEntry record naming a file of the current directory.
inline Bytes Entry(const std::string &name, int extension) {
    Bytes e(ZUMF_FILE_ENTRY_SIZE, 0);
    const std::string n = Padded(name);
    std::memcpy(e.data() + ZUMF_FILE_ENTRY_NAME, n.data(), 4);
    e[ZUMF_FILE_ENTRY_EXTENSION] = static_cast<uint8_t>(extension);
    return e;
}

// A stored DirectoryEntry: name, extension byte, start page, page count.
inline Bytes StoredEntry(const std::string &name, int extension, int start, int pages) {
    const std::string n = Padded(name);
    Bytes e(n.begin(), n.end());
    e.push_back(static_cast<uint8_t>(extension));
    e.push_back(static_cast<uint8_t>(start));
    e.push_back(static_cast<uint8_t>(pages));
    return e;
}

inline Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Root ControlRecord of an EPROM device: bitmap in status memory from bitmap_page, status_pages long.
inline Bytes EpromRootRecord(int bitmap_page, int status_pages) {
    return {0xAA, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(bitmap_page), static_cast<uint8_t>(status_pages)};
}
inline Bytes ExtRoot() { return EpromRootRecord(8, 4); }  // 64K-bit device
inline Bytes SmallRoot() { return EpromRootRecord(0, 1); }

// Packet data of the chain pages of a file, continuation bytes naming the given pages.
inline std::vector<Bytes> FileChain(const Bytes &data, const std::vector<int> &pages) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < pages.size(); ++i) {
        const size_t from = i * 28;
        const size_t to = std::min(data.size(), from + 28);
        Bytes page(data.begin() + static_cast<long>(std::min(from, data.size())), data.begin() + static_cast<long>(to));
        page.push_back(i + 1 < pages.size() ? static_cast<uint8_t>(pages[i + 1]) : 0);
        out.push_back(page);
    }
    return out;
}

// Memory and status of an EPROM device, built page by page as programming would leave them.
struct EpromImage {
    EpromImage(int pages, int status_bytes, int memory_type)
        : memory(static_cast<size_t>(pages) * kPageSize, 0xFF), status(static_cast<size_t>(status_bytes), 0xFF),
          memory_type(memory_type) {}

    // Programs a packet on page p and marks the page used.
    EpromImage &Packet(int page, const Bytes &data) {
        transport_test::Place(&memory, page, EncodePacket(page, data));
        return Used(page);
    }
    EpromImage &Used(int page) {
        if (memory_type == MEM_EPROM_EXT)
            status[kExtUsedBits + page / 8] = static_cast<uint8_t>(status[kExtUsedBits + page / 8] & ~(1 << (page & 7)));
        else
            status[0] = static_cast<uint8_t>(status[0] & ~(1 << (page + 4)));
        return *this;
    }
    EpromImage &Redirect(int page, int target) {
        const int at = memory_type == MEM_EPROM_EXT ? kExtRedirection + page : page + 1;
        status[static_cast<size_t>(at)] = static_cast<uint8_t>(~target);
        return Used(page);
    }

    Bytes memory;
    Bytes status;
    int memory_type;
};

// One programming command found in the trace: command, address, first data byte sent.
struct ProgramCommand {
    uint8_t command;
    int address;
    uint8_t data;
    bool operator==(const ProgramCommand &o) const { return command == o.command && address == o.address; }
};
inline std::ostream &operator<<(std::ostream &os, const ProgramCommand &c) {
    return os << (c.command == kProgramData ? "data@" : "status@") << c.address;
}

// Every selected programming command of the trace, in order (one per block that starts with Match
// ROM, the RomCode and a programming command).
inline std::vector<ProgramCommand> ProgramCommands(const std::vector<SkeinSimEvent> &trace) {
    std::vector<ProgramCommand> out;
    for (const Bytes &block : zumf_test::Summarise(trace).blocks) {
        if (block.size() < 13 || block[0] != kMatchRom) continue;
        if (block[9] != kProgramData && block[9] != kProgramStatus) continue;
        out.push_back({block[9], block[10] | (block[11] << 8), block[12]});
    }
    return out;
}

// The commands that start a byte (the first pass at a new address); later passes repeat the address.
inline std::vector<ProgramCommand> FirstPasses(const std::vector<ProgramCommand> &commands) {
    std::vector<ProgramCommand> out;
    for (size_t i = 0; i < commands.size(); ++i)
        if (i == 0 || !(commands[i] == commands[i - 1])) out.push_back(commands[i]);
    return out;
}

inline ProgramCommand Data(int address) { return {kProgramData, address, 0}; }
inline ProgramCommand Status(int address) { return {kProgramStatus, address, 0}; }

// A session on a bus of one simulator build with file calls by name.
class EpromJobBase : public transport_test::BusUser {
  protected:
    explicit EpromJobBase(Driver driver) : BusUser(driver) {}

    DeviceSpec EpromDevice(uint8_t family, uint64_t serial, const EpromImage *image = nullptr) {
        DeviceSpec d = transport_test::Device(family, serial);
        if (image) {
            d.memory = image->memory;
            d.status = image->status;
        }
        return d;
    }

    // Creates and writes a file in the current directory; the write's result.
    int16_t Put(const std::string &name, int extension, const Bytes &data) {
        Bytes e = Entry(name, extension);
        int16_t space = 0;
        const int16_t h = QXCreateFile(bus.handle, bus.sb(), &space, e.data());
        if (h < 0) return h;
        Bytes copy = data;
        return QXWriteFile(bus.handle, bus.sb(), h, copy.data(), static_cast<int16_t>(copy.size()));
    }

    // Reads a whole file of the current directory; empty with *result set on failure.
    Bytes Get(const std::string &name, int extension, int16_t *result = nullptr) {
        Bytes e = Entry(name, extension);
        const int16_t h = QXOpenFile(bus.handle, bus.sb(), e.data());
        if (result) *result = h;
        if (h < 0) return {};
        Bytes buffer(8192, 0);
        const int16_t n = QXReadFile(bus.handle, bus.sb(), h, buffer.data(), static_cast<int16_t>(buffer.size()));
        QXCloseFile(bus.handle, bus.sb(), h);
        if (result) *result = n;
        if (n < 0) return {};
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }

    // Ends the session and starts a new one with a fresh state buffer, as another program would.
    void NewSession(const Rom &rom) {
        bus.End();
        bus.state.assign(ZUMF_STATE_BUFFER_SIZE, 0);
        ASSERT_GT(bus.Start(), 0);
        ASSERT_EQ(bus.Select(rom), 1);
    }

    uint8_t JobFlag() const { return bus.state[kProgramJobFlag]; }
};

// Parameter: the simulator build.
class EpromJobTest : public ::testing::TestWithParam<Driver>, public EpromJobBase {
  protected:
    EpromJobTest() : EpromJobBase(GetParam()) {}
};

inline std::string DriverName(const ::testing::TestParamInfo<Driver> &info) {
    return zumf_test::DriverName(info.param);
}

}  // namespace eprom_job_test
