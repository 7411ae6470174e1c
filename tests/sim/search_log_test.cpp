// SPDX-License-Identifier: MIT
// The search's debug lines. The log is opened when the library attaches, so each case runs the
// search in a child process (this test program again, with SearchLogChild.Run selected) after
// writing a registry that switches the log on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "sim_bus.h"
#include "zumf32.h"

namespace {

using zumf_test::Driver;
using zumf_test::MakeRom;
using zumf_test::Rom;
using zumf_test::SimBus;

constexpr const char *kChildVariable = "ZUMF_SEARCH_LOG_CHILD";

// Two devices differing first at search bit 5 (0x0C before 0x1C), neither alarming.
const Rom kFirst = MakeRom(0x0C, 0x4242);
const Rom kSecond = MakeRom(0x1C, 0x4242);

// Runs in the child: the searches whose lines the parent checks. Prints the session handle.
TEST(SearchLogChild, Run) {
    const char *spec = std::getenv(kChildVariable);
    if (!spec) GTEST_SKIP() << "runs only as the child of the SearchLog cases";
    int port_type = 0, port_number = 0;
    ASSERT_EQ(std::sscanf(spec, "%d:%d", &port_type, &port_number), 2);
    std::vector<uint8_t> state(ZUMF_STATE_BUFFER_SIZE, 0);
    const int32_t h = QXExtendedStartSession(static_cast<int16_t>(port_number), static_cast<int16_t>(port_type), nullptr);
    ASSERT_GT(h, 0);
    std::printf("session handle %d\n", h);
    std::fflush(stdout);
    EXPECT_EQ(QXFirst(h, state.data()), 1);
    EXPECT_EQ(QXNext(h, state.data()), 1);
    EXPECT_EQ(QXNext(h, state.data()), 0);                   // after the last device: no traffic
    EXPECT_EQ(QXSearch(h, state.data(), 1, 1, 0xEC), 0);     // nobody alarming
    QXEndSession(h);
    // A bus without devices: the reset fails and no line is written.
    const int32_t empty = QXExtendedStartSession(static_cast<int16_t>(port_number + 1), static_cast<int16_t>(port_type), nullptr);
    ASSERT_GT(empty, 0);
    EXPECT_EQ(QXFirst(empty, state.data()), 0);
    QXEndSession(empty);
}

std::string FoundLine(const Rom &rom) {
    std::string line = "  found device: ";
    char byte[4];
    for (uint8_t b : rom) {
        std::snprintf(byte, sizeof byte, "%02X ", b);
        line += byte;
    }
    return line;
}

class SearchLogTest : public ::testing::TestWithParam<std::tuple<Driver, int>> {};

TEST_P(SearchLogTest, OneLinePerStepFromLevelTwo) {
    const auto [driver, level] = GetParam();
    SimBus bus(driver);
    bus.Add(kFirst).Add(kSecond);
    bus.Save();
    const std::string log_path = bus.dir() + "/skeinlog.txt";
    bus.WriteRegistry("\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA]\n\"DebugLevel\"=\"" +
                      std::to_string(level) + "\"\n\"DebugFile\"=\"" + log_path + "\"\n");

    const std::string child_spec = std::to_string(bus.port_type()) + ":" + std::to_string(bus.port_number());
    const zumf_test::ProcessResult child = zumf_test::RunProgram(
        {"/proc/self/exe", "--gtest_filter=SearchLogChild.Run"}, {std::string(kChildVariable) + "=" + child_spec});
    ASSERT_EQ(child.status, 0) << child.out << child.err;
    const size_t tag = child.out.find("session handle ");
    ASSERT_NE(tag, std::string::npos) << child.out;
    const int32_t handle = std::atoi(child.out.c_str() + tag + 15);
    ASSERT_GT(handle, 0) << child.out;

    std::vector<std::string> search_lines;
    std::istringstream log(zumf_test::ReadFile(log_path));
    for (std::string line; std::getline(log, line);) {
#ifdef _WIN32
        if (!line.empty() && line.back() == '\r') line.pop_back();  // the text log's lines end in CR LF here
#endif
        if (line.find("_Search>>") != std::string::npos || line.find("found device") != std::string::npos)
            search_lines.push_back(line);
    }

    std::vector<std::string> expected;
    if (level >= 2) {
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, "__ZUMF32_%04X_Search>> ", static_cast<unsigned>(handle));
        const std::string p = prefix;
        expected = {p + "reset 1, cmd F0, ld 5, lf 5, last 0", FoundLine(kFirst),
                    p + "reset 1, cmd F0, ld 0, lf 0, last 1", FoundLine(kSecond),
                    p + "reset 1, cmd F0, ld 0, lf 0, last 0",
                    p + "reset 1, cmd EC, ld 0, lf 0, last 0"};
    }
    EXPECT_EQ(search_lines, expected);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, SearchLogTest,
                         ::testing::Combine(::testing::Values(Driver::Fallback, Driver::Native),
                                            ::testing::Values(1, 2, 9)),
                         [](const auto &info) {
                             return zumf_test::DriverName(std::get<0>(info.param)) + "_Level" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
