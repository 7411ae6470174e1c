// SPDX-License-Identifier: MIT
// The zumf tool through the serial driver on a real pty: files on a formatted NVRAM device, and
// every fault of the line with its message and exit code, none of them a hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "serial_line_fixture.h"

namespace zumf_test {
namespace {

const Rom kNvram = MakeRom(0x0C, 0x00C0FFEE);

class ZumfLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bus.Add(kNvram).Add(MakeRom(0x10, 0x0051), true);
        bus.Save();
    }
    // Runs zumf on the serial port type with the registry naming `line` as port 0.
    ProcessResult Zumf(const std::string &line, std::vector<std::string> args, const std::string &in = "") {
        bus.WriteRegistry(SerialRegistry({{0, line}}));
        args.insert(args.begin(), {ZUMF_TOOL_PATH, "--port", "5:0"});
        return RunProgram(args, {}, in);
    }
    SimBus bus{Driver::Fallback, 0};
};

TEST_F(ZumfLineTest, SearchFormatPutLsCatOnNvram) {
    EmulatedLine line(bus, 0);
    ProcessResult r = Zumf(line.path(), {"search"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(RomHex(kNvram)), std::string::npos) << r.out;
    r = Zumf(line.path(), {"search", "--alarm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(RomHex(kNvram)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(RomHex(MakeRom(0x10, 0x0051))), std::string::npos) << r.out;
    r = Zumf(line.path(), {"search", "--family", "0C"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 16), RomHex(kNvram));

    const std::string rom = RomHex(kNvram);
    std::string text;
    for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of a file on a serial line\n";
    ASSERT_EQ(Zumf(line.path(), {"format", rom}).status, 0);
    r = Zumf(line.path(), {"put", rom, "NOTE.1", "-"}, text);
    ASSERT_EQ(r.status, 0) << r.err;
    r = Zumf(line.path(), {"ls", rom});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("NOTE.1"), std::string::npos) << r.out;
    r = Zumf(line.path(), {"cat", rom, "NOTE.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);
}

// Each fault: the driver's message names the line and the cause, zumf says which call failed and
// exits 1, and nothing waits longer than the echo timeout.
struct FaultCase {
    std::string name;
    std::string line_option;  // skeinsim-line --fault value; "" for a working line
    std::string expected;     // in stderr
};

class ZumfFaultTest : public ZumfLineTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ZumfFaultTest, ClearMessageAndExitCode) {
    const FaultCase &c = GetParam();
    std::vector<std::string> extra;
    if (!c.line_option.empty()) extra = {"--fault", c.line_option};
    EmulatedLine line(bus, 0, extra);
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = Zumf(line.path(), {"search"});
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("skeinserial: port 0 (" + line.path() + "): " + c.expected), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("QXExtendedStartSession"), std::string::npos) << r.err;
    EXPECT_LT(seconds, 10.0) << "a fault must not hang";
}

INSTANTIATE_TEST_SUITE_P(Line, ZumfFaultTest,
                         ::testing::Values(FaultCase{"silent", "silent", "no echo"},
                                           FaultCase{"shorted", "short", "bus line shorted"}),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

// A converter that holds its echoes back once, past the driver's 250 ms, while the directory is
// read: the timed-out exchange waits for the late echoes and drops them, so the library's retry
// reads the directory and the command goes on, instead of taking them for later answers.
TEST_F(ZumfLineTest, LateEchoesAreNotTakenForLaterAnswers) {
    const std::string rom = RomHex(kNvram);
    std::string text;
    for (int i = 0; i < 30; ++i) text += "line " + std::to_string(i) + " of a file read through a stall\n";
    {
        EmulatedLine line(bus, 0);
        ASSERT_EQ(Zumf(line.path(), {"format", rom}).status, 0);
        ASSERT_EQ(Zumf(line.path(), {"put", rom, "LATE.1", "-"}, text).status, 0);
    }
    EmulatedLine line(bus, 0, {"--stall-after", "300", "--stall-ms", "400"});
    ProcessResult r = Zumf(line.path(), {"cat", rom, "LATE.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);
    EXPECT_NE(r.err.find("no echo"), std::string::npos) << r.err;  // the stall was met
    EXPECT_EQ(r.err.find("does not match"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("shorted"), std::string::npos) << r.err;
}

// The serial line cannot switch to overdrive: zumf leaves automatic overdrive off there, so a put
// costs what it costs with --no-overdrive, not an overdrive match before every selection.
TEST_F(ZumfLineTest, NoOverdriveMatchWhereTheLineCannotSwitch) {
    const std::string rom = RomHex(kNvram);
    const std::string data(1000, 'p');
    {
        EmulatedLine line(bus, 0);
        ASSERT_EQ(Zumf(line.path(), {"format", rom}).status, 0);
    }
    nlohmann::json counts[2];
    for (int no_overdrive = 0; no_overdrive < 2; ++no_overdrive) {
        const std::string file = bus.dir() + "/counts" + std::to_string(no_overdrive) + ".json";
        {
            EmulatedLine line(bus, 0, {"--counts", file});
            std::vector<std::string> put = {"put", rom, "P.1", "-"};
            if (no_overdrive) put.insert(put.begin(), "--no-overdrive");
            const ProcessResult r = Zumf(line.path(), put, data);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        counts[no_overdrive] = nlohmann::json::parse(ReadFile(file));
        EmulatedLine line(bus, 0);
        ASSERT_EQ(Zumf(line.path(), {"rm", rom, "P.1"}).status, 0);
    }
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_GT(counts[0]["resets"].get<int>(), 0);
}

TEST_F(ZumfLineTest, MissingFileAndNotATerminal) {
    ProcessResult r = Zumf(bus.dir() + "/ttyUSB9", {"search"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no such serial line"), std::string::npos) << r.err;
    WriteFile(bus.dir() + "/plain", "x");
    r = Zumf(bus.dir() + "/plain", {"search"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a serial line"), std::string::npos) << r.err;
}

TEST_F(ZumfLineTest, LockedLineIsInUse) {
    EmulatedLine line(bus, 0);
    bus.WriteRegistry(SerialRegistry({{0, line.path()}}));
    SerialSession holder(0);
    ASSERT_GT(holder.handle, 0);
    {
        SerialSession again(0);  // same process, same port: busy as well
        EXPECT_EQ(again.handle, 0);
    }
    ASSERT_EQ(QXEndSession(holder.handle), 1);
    holder.handle = 0;
    const int fd = open(line.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ProcessResult r = Zumf(line.path(), {"search"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("in use by another process"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("port busy"), std::string::npos) << r.err;
    close(fd);
    r = Zumf(line.path(), {"search"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ZumfLineTest, PermissionDenied) {
    EmulatedLine line(bus, 0);
    bus.WriteRegistry(SerialRegistry({{0, line.path()}}));
    // As root the permission bits do not stop us: the child gives up root first.
    const bool root = geteuid() == 0;
    ASSERT_EQ(chmod(line.path().c_str(), root ? 0600 : 0), 0);
    ASSERT_EQ(chmod(bus.dir().c_str(), 0755), 0);
    chmod(bus.RegistryPath().c_str(), 0644);
    const std::string err_path = bus.dir() + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(err, 2);
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        execl(ZUMF_TOOL_PATH, ZUMF_TOOL_PATH, "--port", "5:0", "search", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string err = ReadFile(err_path);
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_NE(err.find("permission denied (add the user to the group owning the line, usually dialout)"),
              std::string::npos)
        << err;
}

TEST_F(ZumfLineTest, SettingsRestoredOnClose) {
    EmulatedLine line(bus, 0);
    const int fd = open(line.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(fd, &before), 0);
    before.c_iflag |= IXON;
    before.c_cc[VMIN] = 3;
    cfsetispeed(&before, B1200);
    cfsetospeed(&before, B1200);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);
    const ProcessResult r = Zumf(line.path(), {"search"});
    EXPECT_EQ(r.status, 0) << r.err;
    termios after{};
    ASSERT_EQ(tcgetattr(fd, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B1200));
    EXPECT_TRUE(after.c_iflag & IXON);
    EXPECT_EQ(after.c_cc[VMIN], 3);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    close(fd);
}

// An adapter pulled out mid-session, and devices that leave the line in the middle of a write:
// calls fail with codes (no hang), and what the device held before is still there.
TEST_F(ZumfLineTest, UnpluggedAndRemovedMidTransfer) {
    const std::string rom = RomHex(kNvram);
    std::string first(300, 'a');
    {
        EmulatedLine line(bus, 0);
        ASSERT_EQ(Zumf(line.path(), {"format", rom}).status, 0);
        ASSERT_EQ(Zumf(line.path(), {"put", rom, "KEEP.1", "-"}, first).status, 0);
    }
    {
        // The devices vanish a few pages into the second file.
        EmulatedLine line(bus, 0, {"--remove-after", "6000"});
        const ProcessResult r = Zumf(line.path(), {"put", rom, "LOST.1", "-"}, std::string(2000, 'b'));
        EXPECT_EQ(r.status, 1) << r.out;
        // The failed call (ZUMF_FS_BUS_ERROR) is told for what it was: the devices left the line.
        EXPECT_NE(r.err.find("zumf: device " + rom + " is not on port "), std::string::npos) << r.err;
    }
    {
        EmulatedLine line(bus, 0);
        const ProcessResult r = Zumf(line.path(), {"cat", rom, "KEEP.1"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, first);
    }
    {
        EmulatedLine line(bus, 0);
        bus.WriteRegistry(SerialRegistry({{0, line.path()}}));
        SerialSession session(0);
        ASSERT_GT(session.handle, 0);
        line.Stop();  // the adapter is gone
        const auto start = std::chrono::steady_clock::now();
        EXPECT_LT(QXTouchReset(session.handle), 0);
        std::vector<uint8_t> sb(ZUMF_STATE_BUFFER_SIZE, 0);
        EXPECT_EQ(QXFirst(session.handle, sb.data()), -1);  // port not ready
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 5.0);
    }
}

}  // namespace
}  // namespace zumf_test

namespace zumf_test {
namespace {

TEST(ZumfConfig, ShowsTheSerialLines) {
    SimBus bus(Driver::Fallback, 3);
    bus.WriteRegistry(SerialRegistry({{1, "/dev/ttyS1"}}));
    ProcessResult r = RunProgram({ZUMF_TOOL_PATH, "config"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("serial line 1   /dev/ttyS1\n"), std::string::npos) << r.out;
    // The default port number's line, by its default name.
    EXPECT_NE(r.out.find("serial line 3   /dev/ttyUSB3  (default)"), std::string::npos) << r.out;
    r = RunProgram({ZUMF_TOOL_PATH, "--json", "config"});
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["serial_lines"]["1"]["line"], "/dev/ttyS1");
    EXPECT_EQ(doc["serial_lines"]["1"]["configured"], true);
    EXPECT_EQ(doc["serial_lines"]["0"]["line"], "/dev/ttyUSB0");
    EXPECT_EQ(doc["serial_lines"]["0"]["configured"], false);
}

}  // namespace
}  // namespace zumf_test
