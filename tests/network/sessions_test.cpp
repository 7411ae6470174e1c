// SPDX-License-Identifier: MIT
// Sessions through `zumf serve`: one client at a time on a port, local programs between leases,
// the lease time, the server's stop and restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "network_fixture.h"

namespace zumf_test {
namespace {

const Rom kNvram = MakeRom(0x0C, 0x00A1B2C3);

class NetworkSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!NetworkAvailable()) GTEST_SKIP() << "built without the network port driver or zumf serve";
        served.bus.Add(kNvram).Save();
    }
    ServedBus served;
};

TEST_F(NetworkSessionTest, OneClientHoldsThePortAndLocalProgramsGetItBetween) {
    ASSERT_TRUE(served.Serve());
    // Nothing holds the port before a client comes.
    ASSERT_TRUE(served.LocalPortFree());

    const int32_t first = served.StartClient();
    ASSERT_GT(first, 0);
    EXPECT_EQ((first >> 4) & 0x0F, kNetworkPortType);
    EXPECT_EQ(first & 0x0F, kNetPortNumber);
    EXPECT_EQ(QXExtendedStartSession(kNetPortNumber, kNetworkPortType, nullptr), 0);  // a second client: port busy
    EXPECT_EQ(served.StartLocal(), 0);  // and a local program too
    EXPECT_EQ(QXFirst(first, served.state.data()), 1);

    QXEndSession(first);
    served.sessions.clear();
    EXPECT_TRUE(served.LocalPortFree());
    EXPECT_GT(served.StartClient(), 0);
    EXPECT_NE(served.server->Log().find("session ended by the client"), std::string::npos) << served.server->Log();
}

TEST_F(NetworkSessionTest, SilentClientLosesThePortAfterItsLease) {
    ASSERT_TRUE(served.Serve({"--lease", "0.5"}));
    const int32_t stalled = served.StartClient();
    ASSERT_GT(stalled, 0);
    EXPECT_EQ(served.StartLocal(), 0);
    const auto start = Clock::now();
    while (!served.LocalPortFree() && SecondsSince(start) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_LT(SecondsSince(start), 3) << "the port stayed held past the lease";
    EXPECT_GE(SecondsSince(start), 0.4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(QXTouchReset(stalled), -200);  // the server no longer knows the lease
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find(served.url), std::string::npos) << told;
    EXPECT_EQ(QXValidSession(stalled), 0);
    EXPECT_NE(served.server->Log().find("lease time"), std::string::npos) << served.server->Log();
}

TEST_F(NetworkSessionTest, StopEndsOpenSessionsAndARestartedServerServesAgain) {
    ASSERT_TRUE(served.Serve());
    const int32_t before = served.StartClient();
    ASSERT_GT(before, 0);
    const std::string address = served.url.substr(served.url.find("//") + 2);
    EXPECT_EQ(served.server->Stop(SIGTERM), 0);
    EXPECT_NE(served.server->Log().find("at the server's stop"), std::string::npos) << served.server->Log();
    EXPECT_TRUE(served.LocalPortFree());  // the stop gave the port back

    // The same address again; the client program goes on without a restart of its own.
    ASSERT_TRUE(served.Serve({}, "", "", address));
    testing::internal::CaptureStderr();
    EXPECT_EQ(QXFirst(before, served.state.data()), -200);
    testing::internal::GetCapturedStderr();
    const int32_t after = served.StartClient();
    ASSERT_GT(after, 0);
    std::vector<uint8_t> fresh(ZUMF_STATE_BUFFER_SIZE, 0);
    EXPECT_EQ(QXFirst(after, fresh.data()), 1);
}

TEST_F(NetworkSessionTest, KilledClientFreesThePortAtOnce) {
    ASSERT_TRUE(served.Serve());
    // A client program that takes the port and stops answering: it is killed.
    const pid_t child = fork();
    if (child == 0) {
        const int32_t h = QXExtendedStartSession(kNetPortNumber, kNetworkPortType, nullptr);
        if (h <= 0) _exit(1);
        pause();
        _exit(0);
    }
    ASSERT_TRUE(served.WaitForLease(3)) << "the child never took the port";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const auto killed = Clock::now();
    while (!served.LocalPortFree() && SecondsSince(killed) < 5) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LT(SecondsSince(killed), 2.0) << "freed by the lease time, not by the closed connection";
    EXPECT_NE(served.server->Log().find("connection closed"), std::string::npos) << served.server->Log();
}

}  // namespace
}  // namespace zumf_test
