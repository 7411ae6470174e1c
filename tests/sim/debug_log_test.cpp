// SPDX-License-Identifier: MIT
// The debug log, opened at attach: each case runs the log probe as a fresh child process with its
// own registry file, then reads the log file and the child's error output.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "sim_bus.h"

namespace {

using zumf_test::ProcessResult;
using zumf_test::SimBus;

const std::string kProbe = std::string(ZUMF_BINARY_DIR) + "/testprograms/log_probe";
const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";
const std::string kDebugKeyLine = "[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA]\n";

std::string Quoted(const std::string &name, const std::string &text) { return "\"" + name + "\"=\"" + text + "\"\n"; }

class DebugLog : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = zumf_test::MakeTempDir("zumf-log-"); }
    void TearDown() override { zumf_test::RemoveTree(dir_); }

    std::string LogPath() const { return dir_ + "/log.txt"; }

    // Runs the probe with a registry file holding the debug key with these values.
    ProcessResult Run(const std::string &debug_values, const std::vector<std::string> &args = {},
                      const std::string &runtime_dir = "") {
        const std::string registry = dir_ + "/registry.reg";
        zumf_test::WriteFile(registry, kHeader + kDebugKeyLine + debug_values);
        std::vector<std::string> argv = {kProbe};
        argv.insert(argv.end(), args.begin(), args.end());
        return zumf_test::RunProgram(argv, {"ZUMF32_REGISTRY=" + registry, "XDG_RUNTIME_DIR=" + runtime_dir});
    }

    std::string dir_;
};

// The log is a text file: on Windows its lines end in CR LF, compared here as the POSIX lines.
std::string TextLines(const std::string &raw) {
#ifdef _WIN32
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) text += raw[i];
    return text;
#else
    return raw;
#endif
}

// The pid the probe prints, in the log's "%04X" form.
std::string PidHex(const ProcessResult &r) {
    int pid = 0;
    if (std::sscanf(r.out.c_str(), "pid %d", &pid) != 1) return "?";
    char text[16];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(pid));
    return text;
}

// Checks that text is exactly the two attach lines: the fields are read back and printed again in
// the log's own format, so padding, order and separators must all match.
void ExpectAttachLines(const std::string &text, int level, const std::string &pid_hex) {
    int got_level = -1, month = 0, day = 0, year = 0, hour = -1, minute = -1, second = -1;
    unsigned pid = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "\n__ZUMF32>> opened log level %d at %d/%d/%d %d:%d:%d by process %X",
                          &got_level, &month, &day, &year, &hour, &minute, &second, &pid),
              8)
        << "log was: [" << text << "]";
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "\n__ZUMF32>> opened log level %d at %02d/%02d/%04d %02d:%02d:%02d by process %04X\n"
                  "__ZUMF32>> driver version 3.21\n",
                  got_level, month, day, year, hour, minute, second, pid);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(got_level, level);
    EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31);
    EXPECT_TRUE(hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 61);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    EXPECT_NEAR(year, local.tm_year + 1900, 1);
    char pid_text[16];
    std::snprintf(pid_text, sizeof pid_text, "%04X", pid);
    EXPECT_EQ(pid_text, pid_hex);
}

TEST_F(DebugLog, LevelOnWritesExactlyTheTwoAttachLinesAndAppends) {
    struct Case {
        const char *text;
        int level;
    };
    const Case cases[] = {{"1", 1}, {"9", 9}, {"+3 apples", 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::filesystem::remove(LogPath());
        const ProcessResult first = Run(Quoted("DebugLevel", c.text) + Quoted("DebugFile", LogPath()));
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(first.err, "");
        const std::string after_first = TextLines(zumf_test::ReadFile(LogPath()));
        ExpectAttachLines(after_first, c.level, PidHex(first));

        const ProcessResult second = Run(Quoted("DebugLevel", c.text) + Quoted("DebugFile", LogPath()));
        ASSERT_EQ(second.status, 0) << second.err;
        const std::string both = TextLines(zumf_test::ReadFile(LogPath()));
        ASSERT_EQ(both.compare(0, after_first.size(), after_first), 0) << "earlier runs are kept";
        ExpectAttachLines(both.substr(after_first.size()), c.level, PidHex(second));
    }
}

TEST_F(DebugLog, LevelOffOrUnusableTouchesNoFile) {
    struct Case {
        const char *what;
        std::string values;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"level absent", Quoted("DebugFile", LogPath()), ""},
        {"level 0", Quoted("DebugLevel", "0") + Quoted("DebugFile", LogPath()), ""},
        {"level empty", Quoted("DebugLevel", "") + Quoted("DebugFile", LogPath()), ""},
        {"no digits", Quoted("DebugLevel", "abc") + Quoted("DebugFile", LogPath()), ""},
        {"stored as a number", "\"DebugLevel\"=dword:00000002\n" + Quoted("DebugFile", LogPath()), ""},
        {"above 9", Quoted("DebugLevel", "12") + Quoted("DebugFile", LogPath()),
         "ERROR, bad debug level found 12, should be a number!\n"},
        {"negative", Quoted("DebugLevel", "-1") + Quoted("DebugFile", LogPath()),
         "ERROR, bad debug level found -1, should be a number!\n"},
        {"file cannot be opened", Quoted("DebugLevel", "1") + Quoted("DebugFile", dir_ + "/missing/dir/log.txt"),
         "ERROR, Could not open debug file! " + dir_ + "/missing/dir/log.txt: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult r = Run(c.values);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(LogPath()));
    }
    // Nothing else was created beside the registry file either.
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir_)) entries += e.path().filename() != "registry.reg";
    EXPECT_EQ(entries, 0);
}

// Without a usable DebugFile the log goes to the platform's default file: on POSIX in the user's
// runtime folder, /tmp without one. Other programs may append to it too, so only the part appended
// during the run is examined, for this child's lines.
TEST_F(DebugLog, MissingOrNonStringFileNameUsesTheDefaultFile) {
#ifdef _WIN32
    const std::string default_path = "c:\\skeinlog.txt";
#else
    const std::string default_path = "/tmp/skeinlog.txt";
    const ProcessResult in_runtime = Run(Quoted("DebugLevel", "1"), {}, dir_);
    ASSERT_EQ(in_runtime.status, 0);
    EXPECT_EQ(in_runtime.err, "");
    EXPECT_NE(zumf_test::ReadFile(dir_ + "/skeinlog.txt").find("by process " + PidHex(in_runtime)), std::string::npos);
    std::filesystem::remove(dir_ + "/skeinlog.txt");
#endif
    const std::vector<std::string> values = {Quoted("DebugLevel", "1"),
                                             Quoted("DebugLevel", "1") + "\"DebugFile\"=dword:00000001\n",
                                             Quoted("DebugLevel", "1") + Quoted("DebugFile", "")};
    for (const std::string &v : values) {
        SCOPED_TRACE(v);
        const auto before = std::filesystem::exists(default_path) ? std::filesystem::file_size(default_path) : 0;
        const ProcessResult r = Run(v);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(std::filesystem::exists(default_path));
        const std::string appended = TextLines(zumf_test::ReadFile(default_path).substr(before));
        const std::string line = "by process " + PidHex(r) + "\n__ZUMF32>> driver version 3.21\n";
        EXPECT_NE(appended.find(line), std::string::npos) << appended;
        EXPECT_FALSE(std::filesystem::exists(LogPath()));
    }
}

#ifndef _WIN32
// In a folder other users may write (the shared default /tmp), the log never goes through a link
// someone planted at its name, nor into another user's file; a new log is the user's alone.
TEST_F(DebugLog, NeverWritesThroughALinkOrIntoAnotherUsersFile) {
    const std::string values = Quoted("DebugLevel", "1") + Quoted("DebugFile", LogPath());
    const std::string victim = dir_ + "/victim";
    zumf_test::WriteFile(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), LogPath().c_str()), 0);
    ProcessResult r = Run(values);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ERROR, Could not open debug file! " + LogPath() + ": a symbolic link (not followed)\n");
    EXPECT_EQ(zumf_test::ReadFile(victim), "precious");
    std::filesystem::remove(LogPath());

    if (geteuid() == 0) {  // a file of another user takes root to make
        zumf_test::WriteFile(LogPath(), "theirs");
        ASSERT_EQ(chown(LogPath().c_str(), 65534, 65534), 0);
        r = Run(values);
        EXPECT_EQ(r.err, "ERROR, Could not open debug file! " + LogPath() + ": owned by another user\n");
        EXPECT_EQ(zumf_test::ReadFile(LogPath()), "theirs");
        std::filesystem::remove(LogPath());
    }

    const mode_t saved_umask = umask(022);
    r = Run(values);
    umask(saved_umask);
    EXPECT_EQ(r.err, "");
    struct stat st {};
    ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

// Level 2 logs every search step and every device found; level 1 logs only the attach lines.
TEST_F(DebugLog, SearchStepsAreLoggedFromLevel2) {
    SimBus bus;
    // First difference at bit 9 (bit 0 of byte 1): the search takes the 0 branch first.
    const zumf_test::Rom one = zumf_test::MakeRom(0x0C, 0x01), two = zumf_test::MakeRom(0x0C, 0x02);
    bus.Add(one).Add(two).Save();
    for (int level : {1, 2}) {
        SCOPED_TRACE(level);
        std::filesystem::remove(LogPath());
        bus.WriteRegistry(kDebugKeyLine + Quoted("DebugLevel", std::to_string(level)) +
                          Quoted("DebugFile", LogPath()));
        const ProcessResult r = zumf_test::RunProgram(
            {kProbe, "search", std::to_string(bus.port_type()), std::to_string(bus.port_number())});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_NE(r.out.find("found 2\n"), std::string::npos) << r.out;
        unsigned handle = 0;
        ASSERT_EQ(std::sscanf(r.out.substr(r.out.find("handle")).c_str(), "handle %X", &handle), 1) << r.out;
        char handle_hex[16];
        std::snprintf(handle_hex, sizeof handle_hex, "%04X", handle);

        const std::string log = TextLines(zumf_test::ReadFile(LogPath()));
        const std::string attach_end = "__ZUMF32>> driver version 3.21\n";
        const size_t split = log.find(attach_end);
        ASSERT_NE(split, std::string::npos) << log;
        ExpectAttachLines(log.substr(0, split + attach_end.size()), level, PidHex(r));
        const std::string search_part = log.substr(split + attach_end.size());
        if (level == 1) {
            EXPECT_EQ(search_part, "");
            continue;
        }
        auto found = [](const zumf_test::Rom &rom) {
            std::string s = "  found device: ";
            char byte[4];
            for (uint8_t b : rom) {
                std::snprintf(byte, sizeof byte, "%02X ", b);
                s += byte;
            }
            return s + "\n";
        };
        const std::string prefix = std::string("__ZUMF32_") + handle_hex + "_Search>> ";
        EXPECT_EQ(search_part, prefix + "reset 1, cmd F0, ld 9, lf 0, last 0\n" + found(two) + prefix +
                                   "reset 1, cmd F0, ld 0, lf 0, last 1\n" + found(one) + prefix +
                                   "reset 1, cmd F0, ld 0, lf 0, last 0\n");
    }
}

}  // namespace
