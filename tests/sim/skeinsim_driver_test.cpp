// SPDX-License-Identifier: MIT
// The simulator as a port driver loaded by the library: sessions owning their bus (also against
// another process), presence, bus files read at session start and saved after each change, errors
// in bus files, and the trace telling the driver's own block transfers from the library's.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>

#include "sim_bus.h"
#include "zumf32.h"

namespace {

using zumf_test::Driver;
using zumf_test::MakeRom;
using zumf_test::Rom;
using zumf_test::SimBus;

const Rom kNvram = MakeRom(0x08, 0x2718);  // 1K-bit NVRAM, 4 pages

// Each test builds its bus in the same order: Add devices, Save the bus file, Start a session,
// then talk to the bus through bus_->handle. As a parameterized fixture it runs each test once for
// the fallback driver and once for the native one, and SetUp gives each run a fresh SimBus.
class SkeinsimDriverTest : public ::testing::TestWithParam<Driver> {
  protected:
    void SetUp() override { bus_ = std::make_unique<SimBus>(GetParam()); }
    // Opens the port directly through the library, so bus_->handle stays as it was and the caller
    // must end a session it gets. A result above 0 is a session handle, and 0 means the port is
    // busy.
    int32_t StartOther() {
        return QXExtendedStartSession(static_cast<int16_t>(bus_->port_number()), bus_->port_type(), nullptr);
    }
    // Match ROM prefix for the NVRAM device followed by the bytes.
    static std::vector<uint8_t> Matched(std::initializer_list<uint8_t> tail) {
        // 0x55 and the eight ROM bytes make a prefix of 9 bytes, so in a reply the first byte of
        // the tail is at index 9.
        std::vector<uint8_t> v = {0x55};
        v.insert(v.end(), kNvram.begin(), kNvram.end());
        v.insert(v.end(), tail);
        return v;
    }
    // Takes the bytes by value because QXBlockIO overwrites the buffer with what was read from the
    // bus. Put 0xFF wherever the device is to answer: a written 1 leaves the line free for it to
    // pull low.
    std::vector<uint8_t> Exchange(std::vector<uint8_t> bytes) {
        EXPECT_EQ(QXBlockIO(bus_->handle, bytes.data(), static_cast<int16_t>(bytes.size())), static_cast<int16_t>(bytes.size()));
        return bytes;
    }
    std::unique_ptr<SimBus> bus_;
};

TEST_P(SkeinsimDriverTest, SecondSessionOnTheSamePortIsBusy) {
    bus_->Save();
    int32_t first = bus_->Start();
    ASSERT_GT(first, 0);
    // The low byte of a handle holds the port type in bits 4 to 7 and the port number in bits 0 to
    // 3; type 6 on port 1 would give 0x61.
    EXPECT_EQ((first >> 4) & 0x0F, bus_->port_type());
    EXPECT_EQ(first & 0x0F, bus_->port_number());
    EXPECT_EQ(QXValidSession(first), 1);
    EXPECT_EQ(StartOther(), 0);
    bus_->End();
    EXPECT_NE(QXValidSession(first), 1);
    int32_t again = StartOther();
    EXPECT_GT(again, 0);
    // The port is the same, so the difference has to be above the low byte. It keeps a handle from
    // an ended session from passing for the new one.
    EXPECT_NE(again, first);
    QXEndSession(again);
}

#ifdef _WIN32
// No fork here: this process holds the port and a probe process started with CreateProcess tries it.
TEST_P(SkeinsimDriverTest, PortHeldByAnotherProcessIsBusy) {
    bus_->Save();
    // The probe gets the driver path, port number and port type in this order and prints the
    // result of its session start: 0 while this process holds the port, a positive handle once it
    // is free.
    const std::vector<std::string> probe = {std::string(ZUMF_BINARY_DIR) + "/testprograms/driver_session_probe",
                                            zumf_test::DriverPath(GetParam()), std::to_string(bus_->port_number()),
                                            std::to_string(bus_->port_type())};
    ASSERT_GT(bus_->Start(), 0);
    const zumf_test::ProcessResult busy = zumf_test::RunProgram(probe);
    EXPECT_EQ(busy.status, 0) << busy.err;
    EXPECT_EQ(busy.out, "0\n");
    bus_->End();
    const zumf_test::ProcessResult free = zumf_test::RunProgram(probe);
    EXPECT_EQ(free.status, 0) << free.err;
    EXPECT_GT(std::atol(free.out.c_str()), 0) << free.out;
}
#else
TEST_P(SkeinsimDriverTest, PortHeldByAnotherProcessIsBusy) {
    bus_->Save();
    // The pipes put the two processes in step: the child reports on "ready" that it has tried the
    // port, then holds its session until the parent writes to "done". Without them the parent
    // could try the port before the child has it or after it is released.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    // The child leaves by _exit, so it runs neither the rest of the test program nor the cleanup
    // of the objects it inherited from the parent.
    if (child == 0) {
        int32_t h = StartOther();
        char c = h > 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) != 1) _exit(2);
        QXEndSession(h);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(bus_->Start(), 0);
    // That Start gave no session, so the handle is put back to 0 before the port is tried again.
    bus_->handle = 0;
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    // The child ends its session before it exits, so once waitpid returns the port is free and the
    // last Start can be expected to work.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(bus_->Start(), 0);
}
#endif

TEST_P(SkeinsimDriverTest, EmptyBusAnswersNoPresence) {
    bus_->Save();
    ASSERT_GT(bus_->Start(), 0);
    bus_->ClearTrace();
    EXPECT_EQ(QXTouchReset(bus_->handle), 0);
    // With no device to pull the line low, each bit reads back as sent, so 0xF0 comes back
    // unchanged.
    EXPECT_EQ(QXTouchByte(bus_->handle, 0xF0), 0xF0);
    std::vector<SkeinSimEvent> trace = bus_->Trace();
    // An assertion, because front() on an empty trace would be undefined.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front().kind, SKEINSIM_EVENT_RESET);
    EXPECT_EQ(trace.front().read, 0u);
}

TEST_P(SkeinsimDriverTest, MissingBusFileIsAnEmptyBus) {
    // No Save comes before this Start, so the driver meets a path without a file; the session must
    // still open.
    ASSERT_GT(bus_->Start(), 0);
    EXPECT_EQ(QXTouchReset(bus_->handle), 0);
}

TEST_P(SkeinsimDriverTest, CopiedScratchpadIsInTheBusFileAtOnce) {
    zumf_test::DeviceSpec spec;
    spec.rom = kNvram;
    // The memory starts as zeros, so the bytes at 0x20 and 0x24 can show that the copy touched
    // only the three between them.
    spec.memory = std::vector<uint8_t>(128, 0x00);
    spec.extra["owner"] = "test";
    bus_->Add(spec).Save();
    ASSERT_GT(bus_->Start(), 0);
    // Write scratchpad (0x0F) with target address 0x0021, low byte first, then three data bytes.
    Exchange(Matched({0x0F, 0x21, 0x00, 0xC0, 0xFF, 0xEE}));
    // Read scratchpad (0xAA) with six read bytes: two of address, one of ending offset and status,
    // three of data.
    std::vector<uint8_t> proof = Exchange(Matched({0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Skips the 9 prefix bytes and the command. The third byte is 0x03 because data starting at
    // offset 1 of the scratchpad and 3 bytes long ends at offset 3.
    EXPECT_EQ(std::vector<uint8_t>(proof.begin() + 10, proof.end()), (std::vector<uint8_t>{0x21, 0x00, 0x03, 0xC0, 0xFF, 0xEE}));
    bus_->ClearTrace();
    // Copy scratchpad (0x55) takes effect only if the address and the ending offset are repeated
    // just as they were read back, here 21 00 03.
    std::vector<uint8_t> copy = Exchange(Matched({0x55, 0x21, 0x00, 0x03, 0xFF}));
    // Bits arrive lowest first, so the upper half of the byte is the last four bits read. These
    // must be 0; the earlier four are left open.
    EXPECT_EQ(copy.back() >> 4, 0);

    // Saved while the session still runs.
    std::vector<uint8_t> memory = bus_->Memory(kNvram);
    ASSERT_EQ(memory.size(), 128u);
    EXPECT_EQ(memory[0x20], 0x00);
    EXPECT_EQ(memory[0x21], 0xC0);
    EXPECT_EQ(memory[0x22], 0xFF);
    EXPECT_EQ(memory[0x23], 0xEE);
    EXPECT_EQ(memory[0x24], 0x00);
    EXPECT_EQ(bus_->BusFile()["devices"][0]["owner"], "test");

    // The driver's own block entry traces its bytes as BLOCK; the library's fallback uses QXTouchByte.
    std::vector<SkeinSimEvent> trace = bus_->Trace();
    // One reset, then 9 prefix bytes and 5 of the copy command. ClearTrace came just before, so
    // the two earlier exchanges are not counted.
    ASSERT_EQ(trace.size(), 1u + 14u);
    uint8_t via = GetParam() == Driver::Native ? SKEINSIM_VIA_BLOCK : SKEINSIM_VIA_TOUCH;
    for (const SkeinSimEvent &e : trace) EXPECT_EQ(e.via, via);
    // 960 us for the reset and 560 us for each byte, 8.8 ms in all.
    EXPECT_EQ(bus_->BusTimeNs(), 960000u + 14u * 560000u);
}

TEST_P(SkeinsimDriverTest, BusFileIsReadAtEachSessionStart) {
    bus_->Save();
    ASSERT_GT(bus_->Start(), 0);
    EXPECT_EQ(QXTouchReset(bus_->handle), 0);
    bus_->End();
    bus_->Add(kNvram).Save();
    ASSERT_GT(bus_->Start(), 0);
    EXPECT_EQ(QXTouchReset(bus_->handle), 1);
}

TEST_P(SkeinsimDriverTest, MalformedBusFileFailsTheSessionStart) {
    zumf_test::WriteFile(bus_->BusFilePath(), "{\"devices\": [\n  {\"rom\": \"0800000000000000\"}\n]}\n");
    testing::internal::CaptureStderr();
    int32_t h = bus_->Start();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LE(h, 0);
    bus_->handle = 0;
    EXPECT_NE(err.find(bus_->BusFilePath() + ":2: "), std::string::npos) << err;
    EXPECT_NE(err.find("CRC"), std::string::npos) << err;
    // Replaces the broken file with a valid one; the Start that follows also shows that the failed
    // one did not keep the port.
    bus_->Save();
    EXPECT_GT(bus_->Start(), 0);
}

TEST_P(SkeinsimDriverTest, VersionAndAdapterRecord) {
    char text[64];
    std::memset(text, 0, sizeof text);
    // The version is asked for by port type, before a session exists.
    EXPECT_EQ(QXGetTypeVersion(bus_->port_type(), text), 1);
    // rfind with position 0 tests for a prefix, so text after the version number is allowed.
    EXPECT_EQ(std::string(text).rfind("skeinsim 1.0", 0), 0u) << text;
    bus_->Add(kNvram).Save();
    ASSERT_GT(bus_->Start(), 0);
    SkeinSimAdapterSpec spec{};
    EXPECT_EQ(QXGetAdapterSpec(bus_->handle, &spec), 1);
    EXPECT_EQ(spec.version, SKEINSIM_ADAPTER_VERSION);
    EXPECT_EQ(spec.port_type, bus_->port_type());
    EXPECT_EQ(spec.devices, 1u);
    EXPECT_EQ(spec.native_blocks, GetParam() == Driver::Native ? 1 : 0);
}

// A save that fails (here: the temporary file's name taken by a folder) must fail the operation
// that needed it: the devices then read as gone for the rest of the session, the adapter record
// names the error, and the bus file keeps what it held.
// Makes every save of the bus file fail while it lives: on POSIX files may not grow past a few
// bytes (the write of the new version fails, EFBIG, whoever runs the test); on Windows the bus file
// is held open without leave to delete it, so it cannot be replaced.
class SavesFail {
  public:
    explicit SavesFail(const std::string &bus_path) {
#ifdef _WIN32
        held_ = _open(bus_path.c_str(), _O_RDONLY);
#else
        (void)bus_path;
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        small.rlim_cur = kLargestFile;
        setrlimit(RLIMIT_FSIZE, &small);
#endif
    }
    ~SavesFail() {
#ifdef _WIN32
        if (held_ >= 0) _close(held_);
#else
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
#endif
    }

  private:
#ifdef _WIN32
    int held_ = -1;
#else
    static constexpr rlim_t kLargestFile = 16;
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
#endif
};

TEST_P(SkeinsimDriverTest, FailedSaveEmptiesTheBusAndFailsTheWrite) {
    bus_->Add(kNvram).Save();
    const std::string saved = zumf_test::ReadFile(bus_->BusFilePath());
    uint8_t data[] = "saved?";
    SkeinSimAdapterSpec spec{};
    {
        SavesFail fail(bus_->BusFilePath());
        ASSERT_GT(bus_->Start(), 0);
        ASSERT_EQ(bus_->Select(kNvram), 1);
        EXPECT_LT(QXWritePacket(bus_->handle, bus_->sb(), 0, data, 6), 0);
        ASSERT_EQ(QXGetAdapterSpec(bus_->handle, &spec), 1);
        EXPECT_NE(spec.save_error, 0);
        EXPECT_EQ(QXTouchReset(bus_->handle), 0) << "no presence once the file is lost";
        bus_->End();
    }
    EXPECT_EQ(zumf_test::ReadFile(bus_->BusFilePath()), saved);

    ASSERT_GT(bus_->Start(), 0);
    ASSERT_EQ(QXGetAdapterSpec(bus_->handle, &spec), 1);
    EXPECT_EQ(spec.save_error, 0);
    ASSERT_EQ(bus_->Select(kNvram), 1);
    EXPECT_EQ(QXWritePacket(bus_->handle, bus_->sb(), 0, data, 6), 6);
    bus_->End();
    EXPECT_NE(zumf_test::ReadFile(bus_->BusFilePath()), saved);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, SkeinsimDriverTest, ::testing::Values(Driver::Fallback, Driver::Native),
                         [](const ::testing::TestParamInfo<Driver> &info) { return zumf_test::DriverName(info.param); });

}  // namespace
