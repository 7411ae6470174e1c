// SPDX-License-Identifier: MIT
// Handles the library cannot serve, through every exported function that takes them: a session
// handle whose session has ended, a handle whose port-type bits name another port type (one with
// no driver, one whose driver never issued it), the seventeenth port of a state buffer that
// already serves sixteen, and file handles outside 0-3. Each gets its own code, nothing reaches
// the bus and the device keeps its contents.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim_bus.h"
#include "zumf32.h"

namespace {

using zumf_test::Driver;
using zumf_test::Rom;
using zumf_test::SimBus;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kNvramFamily = 0x0C;
constexpr int16_t kTypeWithoutDriver = 9;  // no TYPE9 in the registry and no built-in name
constexpr uint8_t kFileExtension = 1;

Bytes Entry(const std::string &name, int extension) { return zumf_test::FileEntryRecord(name, extension); }

int32_t WithPortType(int32_t handle, int16_t type) { return (handle & ~0xF0) | ((type & 0x0F) << 4); }

int16_t OtherSimulatorType(Driver driver) {
    return driver == Driver::Native ? zumf_test::kFallbackPortType : zumf_test::kNativePortType;
}

// Scratch records of the calls; none of them is expected to be touched in a way that matters.
struct Scratch {
    Bytes buffer = Bytes(64, 0);
    Bytes entry = Entry("KEEP", kFileExtension);
    Bytes new_entry = Entry("NEW", kFileExtension);
    Bytes spec = Bytes(ZUMF_FAMILY_SPEC_SIZE, 0);
    Bytes raw = Bytes(ZUMF_FAMILY_RAW_SIZE, 0);
    Bytes search = Bytes(ZUMF_SEARCH_STATE_SIZE, 0);
    Bytes path = Bytes(ZUMF_DIRECTORY_PATH_SIZE, 0);
    Bytes name = {'D', 'I', 'R', ' '};
    int16_t rom_read[8] = {0};
    int16_t rom_write[8] = {kNvramFamily, 1, 2, 3, 4, 5, 6, 7};
    int16_t space = 0;
    int16_t bits = 8;
};

// One exported function that takes a session handle, and what it answers for each kind of handle
// it cannot serve.
struct HandleCall {
    const char *name;
    std::function<int16_t(int32_t, uint8_t *, Scratch &)> call;
    int16_t ended;          // session already ended
    int16_t no_driver;      // port-type bits of a type without a loaded driver
    int16_t other_driver;   // port-type bits of a loaded type whose driver did not issue it
    int16_t no_port_slot;   // valid session, but all 16 port pairs of the buffer belong to others
};

constexpr int16_t kInvalid = ZUMF_SESSION_INVALID;
constexpr int16_t kNoDriver = ZUMF_NO_DRIVER;

// Functions with a library fallback are reached through the entry table, so a type without a
// driver answers -201 before any check; the file functions check the session themselves (-200).
// The search steps answer -201 also without a port slot; the family queries read the RomCode
// through QXRom after the session check and report its failure as 0; QXSearchState checks no
// session and answers 0 only without a port slot.
const std::vector<HandleCall> &HandleCalls() {
    static const std::vector<HandleCall> calls = {
        {"QXRom read", [](int32_t h, uint8_t *s, Scratch &x) { return QXRom(h, s, x.rom_read); }, kInvalid, kNoDriver,
         kInvalid, kInvalid},
        {"QXRom write", [](int32_t h, uint8_t *s, Scratch &x) { return QXRom(h, s, x.rom_write); }, kInvalid,
         kNoDriver, kInvalid, kInvalid},
        {"QXFirst", [](int32_t h, uint8_t *s, Scratch &) { return QXFirst(h, s); }, kInvalid, kNoDriver, kInvalid,
         kNoDriver},
        {"QXNext", [](int32_t h, uint8_t *s, Scratch &) { return QXNext(h, s); }, kInvalid, kNoDriver, kInvalid,
         kNoDriver},
        {"QXFirstAlarm", [](int32_t h, uint8_t *s, Scratch &) { return QXFirstAlarm(h, s); }, kInvalid, kNoDriver,
         kInvalid, kNoDriver},
        {"QXNextAlarm", [](int32_t h, uint8_t *s, Scratch &) { return QXNextAlarm(h, s); }, kInvalid, kNoDriver,
         kInvalid, kNoDriver},
        {"QXSearch", [](int32_t h, uint8_t *s, Scratch &) { return QXSearch(h, s, 1, 1, 0xF0); }, kInvalid, kNoDriver,
         kInvalid, kInvalid},
        {"QXFamilySearchSetup", [](int32_t h, uint8_t *s, Scratch &) { return QXFamilySearchSetup(h, s, kNvramFamily); },
         kInvalid, kNoDriver, kInvalid, kInvalid},
        {"QXSkipFamily", [](int32_t h, uint8_t *s, Scratch &) { return QXSkipFamily(h, s); }, kInvalid, kNoDriver,
         kInvalid, kInvalid},
        {"QXSearchState save", [](int32_t h, uint8_t *s, Scratch &x) { return QXSearchState(h, s, 1, x.search.data()); },
         ZUMF_OK, ZUMF_OK, ZUMF_OK, ZUMF_NONE},
        {"QXAccess", [](int32_t h, uint8_t *s, Scratch &) { return QXAccess(h, s); }, kInvalid, kNoDriver, kInvalid,
         kInvalid},
        {"QXOverAccess", [](int32_t h, uint8_t *s, Scratch &) { return QXOverAccess(h, s); }, kInvalid, kNoDriver,
         kInvalid, kInvalid},
        {"QXStrongAccess", [](int32_t h, uint8_t *s, Scratch &) { return QXStrongAccess(h, s); }, kInvalid, kNoDriver,
         kInvalid, kInvalid},
        {"QXStrongAlarmAccess", [](int32_t h, uint8_t *s, Scratch &) { return QXStrongAlarmAccess(h, s); }, kInvalid,
         kNoDriver, kInvalid, kInvalid},
        {"QXAutoOverDrive", [](int32_t h, uint8_t *s, Scratch &) { return QXAutoOverDrive(h, s, 1); }, kInvalid,
         kNoDriver, kInvalid, kInvalid},
        {"QXGetFamilySpec", [](int32_t h, uint8_t *s, Scratch &x) { return QXGetFamilySpec(h, s, x.spec.data()); },
         kInvalid, kInvalid, kInvalid, ZUMF_NONE},
        {"GetFamilySpec", [](int32_t h, uint8_t *s, Scratch &x) { return GetFamilySpec(h, s, x.raw.data()); }, kInvalid,
         kInvalid, kInvalid, ZUMF_NONE},
        {"QXReadPacket", [](int32_t h, uint8_t *s, Scratch &x) { return QXReadPacket(h, s, 0, x.buffer.data(), 29); },
         kInvalid, kNoDriver, kInvalid, kInvalid},
        {"QXExtendedReadPage",
         [](int32_t h, uint8_t *s, Scratch &x) { return QXExtendedReadPage(h, s, 0, x.buffer.data(), 0); }, kInvalid,
         kNoDriver, kInvalid, kInvalid},
        {"QXWritePacket", [](int32_t h, uint8_t *s, Scratch &x) { return QXWritePacket(h, s, 3, x.buffer.data(), 5); },
         kInvalid, kNoDriver, kInvalid, kInvalid},
        {"QXProgramByte",
         [](int32_t h, uint8_t *s, Scratch &x) { return QXProgramByte(h, s, 0x55, 0x20, 0, &x.bits, 0); }, kInvalid,
         kNoDriver, kInvalid, kInvalid},
        {"QXProgramBlock",
         [](int32_t h, uint8_t *s, Scratch &x) { return QXProgramBlock(h, s, x.buffer.data(), 4, 0x20, &x.bits); },
         kInvalid, kNoDriver, kInvalid, kInvalid},
        {"QXFirstFile", [](int32_t h, uint8_t *s, Scratch &x) { return QXFirstFile(h, s, x.entry.data()); }, kInvalid,
         kInvalid, kInvalid, kInvalid},
        {"QXNextFile", [](int32_t h, uint8_t *s, Scratch &x) { return QXNextFile(h, s, x.entry.data()); }, kInvalid,
         kInvalid, kInvalid, kInvalid},
        {"QXChangeDirectory", [](int32_t h, uint8_t *s, Scratch &x) { return QXChangeDirectory(h, s, 1, x.path.data()); },
         kInvalid, kInvalid, kInvalid, kInvalid},
        {"QXOpenFile", [](int32_t h, uint8_t *s, Scratch &x) { return QXOpenFile(h, s, x.entry.data()); }, kInvalid,
         kInvalid, kInvalid, kInvalid},
        {"QXReadFile", [](int32_t h, uint8_t *s, Scratch &x) { return QXReadFile(h, s, 0, x.buffer.data(), 64); },
         kInvalid, kInvalid, kInvalid, kInvalid},
        {"QXCloseFile", [](int32_t h, uint8_t *s, Scratch &) { return QXCloseFile(h, s, 0); }, kInvalid, kInvalid,
         kInvalid, kInvalid},
        {"QXCreateFile", [](int32_t h, uint8_t *s, Scratch &x) { return QXCreateFile(h, s, &x.space, x.new_entry.data()); },
         kInvalid, kInvalid, kInvalid, kInvalid},
        {"QXWriteFile", [](int32_t h, uint8_t *s, Scratch &x) { return QXWriteFile(h, s, 0, x.buffer.data(), 3); },
         kInvalid, kInvalid, kInvalid, kInvalid},
        {"QXDeleteFile", [](int32_t h, uint8_t *s, Scratch &x) { return QXDeleteFile(h, s, x.entry.data()); }, kInvalid,
         kInvalid, kInvalid, kInvalid},
        {"QXAttribute", [](int32_t h, uint8_t *s, Scratch &x) { return QXAttribute(h, s, 1, x.entry.data()); }, kInvalid,
         kInvalid, kInvalid, kInvalid},
        {"QXReNameFile", [](int32_t h, uint8_t *s, Scratch &x) { return QXReNameFile(h, s, 0, x.new_entry.data()); },
         kInvalid, kInvalid, kInvalid, kInvalid},
        {"QXFormat", [](int32_t h, uint8_t *s, Scratch &) { return QXFormat(h, s); }, kInvalid, kInvalid, kInvalid,
         kInvalid},
        {"QXDirectoryMR", [](int32_t h, uint8_t *s, Scratch &x) { return QXDirectoryMR(h, s, 0, x.name.data()); },
         kInvalid, kInvalid, kInvalid, kInvalid},
        {"QXWriteAddFile",
         [](int32_t h, uint8_t *s, Scratch &x) { return QXWriteAddFile(h, s, 0, 1, 0, x.buffer.data(), 2); }, kInvalid,
         kInvalid, kInvalid, kInvalid},
        {"QXTerminateAddFile", [](int32_t h, uint8_t *s, Scratch &x) { return QXTerminateAddFile(h, s, x.entry.data()); },
         kInvalid, kInvalid, kInvalid, kInvalid},
        {"QXCreateProgramJob", [](int32_t h, uint8_t *s, Scratch &) { return QXCreateProgramJob(h, s); }, kInvalid,
         kInvalid, kInvalid, kInvalid},
        {"QXDoProgramJob", [](int32_t h, uint8_t *s, Scratch &) { return QXDoProgramJob(h, s); }, kInvalid, kInvalid,
         kInvalid, kInvalid},
    };
    return calls;
}

// The low-level calls without a state buffer: forwarded (or the library's block transfers) for a
// handle whose port type has no driver.
struct ForwardedCall {
    const char *name;
    std::function<int16_t(int32_t, Scratch &)> call;
    int16_t no_driver;
};

const std::vector<ForwardedCall> &ForwardedCalls() {
    static const std::vector<ForwardedCall> calls = {
        {"QXSetup", [](int32_t h, Scratch &) { return QXSetup(h); }, kNoDriver},
        {"QXClose", [](int32_t h, Scratch &) { return QXClose(h); }, kNoDriver},
        {"QXPortSetup", [](int32_t h, Scratch &) { return QXPortSetup(h); }, kNoDriver},
        {"QXValidSession", [](int32_t h, Scratch &) { return QXValidSession(h); }, kNoDriver},
        {"QXEndSession", [](int32_t h, Scratch &) { return QXEndSession(h); }, kNoDriver},
        {"QXTouchReset", [](int32_t h, Scratch &) { return QXTouchReset(h); }, kNoDriver},
        {"QXTouchByte", [](int32_t h, Scratch &) { return QXTouchByte(h, 0xFF); }, kNoDriver},
        {"QXTouchBit", [](int32_t h, Scratch &) { return QXTouchBit(h, 1); }, kNoDriver},
        {"QXGetAdapterSpec", [](int32_t h, Scratch &x) { return QXGetAdapterSpec(h, x.buffer.data()); }, kNoDriver},
        {"QXBlockIO", [](int32_t h, Scratch &x) { return QXBlockIO(h, x.buffer.data(), 4); }, kNoDriver},
        {"QXProgramPulse", [](int32_t h, Scratch &) { return QXProgramPulse(h); }, ZUMF_NET_NOT_SUPPORTED},
        {"QXLine", [](int32_t h, Scratch &) { return QXLine(h, 1); }, ZUMF_NET_NOT_SUPPORTED},
        {"QXSkeinCom", [](int32_t h, Scratch &) { return QXSkeinCom(h, 1, 0); }, ZUMF_NET_NOT_SUPPORTED},
        {"QXSkeinLevel", [](int32_t h, Scratch &) { return QXSkeinLevel(h, 0, 1, 0); }, ZUMF_NET_NOT_SUPPORTED},
        {"QXBlockStream", [](int32_t h, Scratch &x) { return QXBlockStream(h, x.buffer.data(), 4); },
         ZUMF_NET_NOT_SUPPORTED},
    };
    return calls;
}

// A formatted NVRAM device holding the file KEEP.1, selected in a running session.
class HandleCodes : public ::testing::TestWithParam<Driver> {
  protected:
    void SetUp() override {
        rom_ = zumf_test::MakeRom(kNvramFamily, 0x4A11E0);
        bus_.Add(rom_).Save();
        ASSERT_GT(bus_.Start(), 0);
        ASSERT_EQ(bus_.Select(rom_), ZUMF_OK);
        ASSERT_EQ(QXFormat(bus_.handle, bus_.sb()), ZUMF_OK);
        Bytes entry = Entry("KEEP", kFileExtension);
        int16_t space = 0;
        const int16_t fh = QXCreateFile(bus_.handle, bus_.sb(), &space, entry.data());
        ASSERT_GE(fh, 0);
        ASSERT_EQ(QXWriteFile(bus_.handle, bus_.sb(), fh, contents_.data(), static_cast<int16_t>(contents_.size())),
                  static_cast<int16_t>(contents_.size()));
        memory_ = bus_.Memory(rom_);
        ASSERT_FALSE(memory_.empty());
    }

    // Reads KEEP.1 through the library; the bytes, or empty on any failure.
    Bytes ReadKeep(int32_t handle) {
        Bytes entry = Entry("KEEP", kFileExtension);
        const int16_t fh = QXOpenFile(handle, bus_.sb(), entry.data());
        if (fh < 0) return {};
        Bytes out(256, 0);
        const int16_t n = QXReadFile(handle, bus_.sb(), fh, out.data(), static_cast<int16_t>(out.size()));
        QXCloseFile(handle, bus_.sb(), fh);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

    SimBus bus_{GetParam()};
    Rom rom_;
    Bytes contents_ = Bytes{'k', 'e', 'p', 't', ' ', 'a', 'c', 'r', 'o', 's', 's', ' ', 'c', 'a', 'l', 'l', 's'};
    Bytes memory_;
};

TEST_P(HandleCodes, EndedSessionIsRefusedByEveryCall) {
    const int32_t ended = bus_.handle;
    bus_.End();
    ASSERT_NE(QXValidSession(ended), ZUMF_OK);
    Scratch scratch;
    for (const HandleCall &c : HandleCalls()) EXPECT_EQ(c.call(ended, bus_.sb(), scratch), c.ended) << c.name;
    EXPECT_EQ(bus_.Memory(rom_), memory_);

    // The port is free again and the state buffer still serves it.
    ASSERT_GT(bus_.Start(), 0);
    ASSERT_EQ(bus_.Select(rom_), ZUMF_OK);
    EXPECT_EQ(ReadKeep(bus_.handle), contents_);
}

TEST_P(HandleCodes, HandleOfAnotherPortTypeIsRefused) {
    // Load the other simulator build without touching this port: a session on port 1, ended.
    const int16_t other = OtherSimulatorType(GetParam());
    const int32_t loader = QXExtendedStartSession(1, other, nullptr);
    ASSERT_GT(loader, 0);
    ASSERT_EQ(QXEndSession(loader), ZUMF_OK);

    const int32_t unloaded = WithPortType(bus_.handle, kTypeWithoutDriver);
    const int32_t foreign = WithPortType(bus_.handle, other);
    Scratch scratch;
    bus_.ClearTrace();
    for (const HandleCall &c : HandleCalls()) {
        EXPECT_EQ(c.call(unloaded, bus_.sb(), scratch), c.no_driver) << c.name << " without a driver";
        EXPECT_EQ(c.call(foreign, bus_.sb(), scratch), c.other_driver) << c.name << " of the other build";
    }
    for (const ForwardedCall &c : ForwardedCalls())
        EXPECT_EQ(c.call(unloaded, scratch), c.no_driver) << c.name << " without a driver";
    EXPECT_EQ(zumf_test::Summarise(bus_.Trace()).resets, 0);
    EXPECT_EQ(bus_.Memory(rom_), memory_);

    // The session itself is untouched.
    EXPECT_EQ(QXValidSession(bus_.handle), ZUMF_OK);
    EXPECT_EQ(ReadKeep(bus_.handle), contents_);
}

TEST_P(HandleCodes, SeventeenthPortOfAStateBufferIsRefused) {
    // Fifteen more sessions of the same build (ports 1-15, empty buses) and a port of a type
    // without a driver fill the buffer's 16 pairs; this bus's port (0) comes seventeenth.
    bus_.End();
    bus_.state.assign(ZUMF_STATE_BUFFER_SIZE, 0);
    std::vector<int32_t> others;
    for (int16_t port = 1; port < 16; ++port) {
        const int32_t h = QXExtendedStartSession(port, bus_.port_type(), nullptr);
        ASSERT_GT(h, 0) << port;
        ASSERT_EQ(QXFirst(h, bus_.sb()), ZUMF_NONE) << "empty bus on port " << port;
        others.push_back(h);
    }
    Bytes search(ZUMF_SEARCH_STATE_SIZE, 0);
    ASSERT_EQ(QXSearchState(WithPortType(0, kTypeWithoutDriver), bus_.sb(), 1, search.data()), ZUMF_OK);
    ASSERT_GT(bus_.Start(), 0);

    Scratch scratch;
    bus_.ClearTrace();
    for (const HandleCall &c : HandleCalls()) EXPECT_EQ(c.call(bus_.handle, bus_.sb(), scratch), c.no_port_slot) << c.name;
    const zumf_test::TrafficSummary traffic = zumf_test::Summarise(bus_.Trace());
    EXPECT_EQ(traffic.resets, 0);
    EXPECT_EQ(traffic.bytes, 0);
    EXPECT_EQ(bus_.Memory(rom_), memory_);

    // The sixteen keep their slots; the calls without a state buffer still reach the bus.
    for (int32_t h : others) {
        int16_t rom[8] = {0};
        EXPECT_EQ(QXRom(h, bus_.sb(), rom), ZUMF_OK);
        EXPECT_EQ(QXNext(h, bus_.sb()), ZUMF_NONE);
        QXEndSession(h);
    }
    uint8_t block[2] = {0xCC, 0xFF};
    EXPECT_EQ(QXBlockIO(bus_.handle, block, 2), 2);
    // A buffer of its own serves the port.
    bus_.state.assign(ZUMF_STATE_BUFFER_SIZE, 0);
    ASSERT_EQ(bus_.Select(rom_), ZUMF_OK);
    EXPECT_EQ(ReadKeep(bus_.handle), contents_);
}

TEST_P(HandleCodes, FileHandleOutsideZeroToThreeIsRefused) {
    // Handle 0 opened for reading, handle 1 created for writing; handles whose low bits name them
    // (256, 257, -256) must not reach them.
    Bytes keep = Entry("KEEP", kFileExtension), fresh = Entry("NEW", kFileExtension);
    ASSERT_EQ(QXOpenFile(bus_.handle, bus_.sb(), keep.data()), 0);
    int16_t space = 0;
    ASSERT_EQ(QXCreateFile(bus_.handle, bus_.sb(), &space, fresh.data()), 1);

    struct FileCall {
        const char *name;
        std::function<int16_t(int16_t)> call;
    };
    Bytes buffer(256, 0), renamed = Entry("RNM", kFileExtension);
    const int32_t h = bus_.handle;
    uint8_t *s = bus_.sb();
    const FileCall calls[] = {
        {"QXReadFile", [&](int16_t fh) { return QXReadFile(h, s, fh, buffer.data(), 256); }},
        {"QXWriteFile", [&](int16_t fh) { return QXWriteFile(h, s, fh, buffer.data(), 3); }},
        {"QXReNameFile", [&](int16_t fh) { return QXReNameFile(h, s, fh, renamed.data()); }},
        {"QXWriteAddFile", [&](int16_t fh) { return QXWriteAddFile(h, s, fh, 1, 0, buffer.data(), 2); }},
        {"QXCloseFile", [&](int16_t fh) { return QXCloseFile(h, s, fh); }},
    };
    const int16_t outside[] = {-1, -2, -256, -32768, 4, 5, 255, 256, 257, 1000, 32767};
    bus_.ClearTrace();
    for (const FileCall &c : calls)
        for (int16_t fh : outside) EXPECT_EQ(c.call(fh), ZUMF_FS_BAD_FILE_HANDLE) << c.name << " with file handle " << fh;
    const zumf_test::TrafficSummary traffic = zumf_test::Summarise(bus_.Trace());
    EXPECT_EQ(traffic.resets + traffic.bytes + traffic.bits, 0) << "a refused call reached the bus";
    EXPECT_EQ(bus_.Memory(rom_), memory_);

    // Both handles are as they were: 0 reads the file, 1 writes its file once.
    buffer.assign(256, 0);
    ASSERT_EQ(QXReadFile(h, s, 0, buffer.data(), 256), static_cast<int16_t>(contents_.size()));
    buffer.resize(contents_.size());
    EXPECT_EQ(buffer, contents_);
    const Bytes data = {1, 2, 3};
    Bytes writable = data;
    EXPECT_EQ(QXWriteFile(h, s, 1, writable.data(), 3), 3);
    EXPECT_EQ(QXCloseFile(h, s, 0), ZUMF_OK);
    EXPECT_EQ(QXCloseFile(h, s, 1), ZUMF_FS_BAD_FILE_HANDLE) << "the write closed handle 1";
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, HandleCodes, ::testing::Values(Driver::Fallback, Driver::Native),
                         [](const auto &info) { return zumf_test::DriverName(info.param); });

}  // namespace
