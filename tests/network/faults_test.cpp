// SPDX-License-Identifier: MIT
// Faults in the middle of a write through the network: the server killed, the client killed, the
// connection cut, the server stalled. The call fails within the driver's timeout naming the
// server's URL, the port is free again, and every page holds its old or its new content.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "network_fixture.h"

namespace zumf_test {
namespace {

constexpr double kDriverTimeout = 2.0;
constexpr double kMargin = 0.6;

// Forwards one client connection to the server until Cut() closes both sides.
class CuttableProxy {
  public:
    explicit CuttableProxy(const std::string &server_url) {
        const int port = std::stoi(server_url.substr(server_url.rfind(':') + 1));
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener_, 4);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &length);
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        thread_ = std::thread([this, port] { Run(port); });
    }
    ~CuttableProxy() {
        Cut();
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    const std::string &url() const { return url_; }
    void Cut() { cut_ = true; }

  private:
    void Run(int port) {
        pollfd wait{listener_, POLLIN, 0};
        while (!cut_ && poll(&wait, 1, 20) == 0) {
        }
        if (cut_) return;
        const int client = accept(listener_, nullptr, nullptr);
        // One connection only: a client that tries again after the cut finds nobody listening.
        close(listener_);
        listener_ = -1;
        const int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buffer[4096];
            while (!cut_) {
                if (poll(both, 2, 10) <= 0) continue;
                bool closed = false;
                for (int i = 0; i < 2; ++i) {
                    if (!(both[i].revents & (POLLIN | POLLHUP))) continue;
                    const ssize_t n = read(both[i].fd, buffer, sizeof buffer);
                    if (n <= 0 || write(both[1 - i].fd, buffer, static_cast<size_t>(n)) != n) closed = true;
                }
                if (closed) break;
            }
        }
        close(client);
        close(server);
    }
    int listener_ = -1;
    std::string url_;
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

struct WritePath {
    uint8_t family;
    int16_t length;  // the packet: as many pages as the device has, up to 16
};

std::string PathName(const testing::TestParamInfo<WritePath> &info) {
    char text[16];
    std::snprintf(text, sizeof text, "Family%02X", info.param.family);
    return text;
}

// Every page the device holds now is the page it held before or the page the whole write leaves.
void ExpectOldOrNewPages(const std::vector<uint8_t> &now, const std::vector<uint8_t> &old_memory,
                         const std::vector<uint8_t> &new_memory) {
    ASSERT_EQ(now.size(), old_memory.size());
    ASSERT_EQ(now.size(), new_memory.size());
    for (size_t page = 0; page * 32 < now.size(); ++page) {
        auto slice = [page](const std::vector<uint8_t> &m) {
            return std::vector<uint8_t>(m.begin() + static_cast<long>(page * 32), m.begin() + static_cast<long>(page * 32 + 32));
        };
        EXPECT_TRUE(slice(now) == slice(old_memory) || slice(now) == slice(new_memory))
            << "page " << page << " is neither: " << Hex(slice(now));
    }
}

class NetworkFaultTest : public ::testing::TestWithParam<WritePath> {
  protected:
    void SetUp() override {
        if (!NetworkAvailable()) GTEST_SKIP() << "built without the network port driver or zumf serve";
        rom = MakeRom(GetParam().family, 0x00C0FFEE);
        served.bus.Add(rom).Save();
        old_data.assign(static_cast<size_t>(GetParam().length), 0x11);
        new_data.assign(static_cast<size_t>(GetParam().length), 0x22);
        // The old packet, written locally at full speed.
        WriteLocally(old_data);
        old_memory = served.bus.Memory(rom);
        SetRealTime(true);
    }
    void SetRealTime(bool on) {
        nlohmann::json file = served.bus.BusFile();
        file["real_time"] = on;
        WriteFile(served.bus.BusFilePath(), file.dump(1));
    }
    void WriteLocally(std::vector<uint8_t> data) {
        const int32_t h = served.StartLocal();
        ASSERT_GT(h, 0);
        std::vector<uint8_t> sb(ZUMF_STATE_BUFFER_SIZE, 0);
        ASSERT_EQ(served.Select(h, sb.data(), rom), 1);
        EXPECT_EQ(QXWritePacket(h, sb.data(), 0, data.data(), static_cast<int16_t>(data.size())), data.size());
        QXEndSession(h);
    }
    // The memory the whole new write leaves, made locally after the fault.
    std::vector<uint8_t> NewMemory() {
        SetRealTime(false);
        WriteLocally(new_data);
        return served.bus.Memory(rom);
    }
    struct Outcome {
        int16_t result = 0;
        double seconds_after_fault = 0;
        std::string told;
    };
    // Writes the new packet through the network and runs the fault once the write is under way.
    Outcome WriteWithFault(const std::function<void()> &fault) {
        const int32_t h = served.StartClient();
        EXPECT_GT(h, 0);
        std::vector<uint8_t> sb(ZUMF_STATE_BUFFER_SIZE, 0);
        EXPECT_EQ(served.Select(h, sb.data(), rom), 1);
        Outcome out;
        std::atomic<bool> done{false};
        Clock::time_point faulted;
        testing::internal::CaptureStderr();
        std::thread writer([&] {
            out.result = QXWritePacket(h, sb.data(), 0, new_data.data(), static_cast<int16_t>(new_data.size()));
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        faulted = Clock::now();
        fault();
        writer.join();
        out.seconds_after_fault = SecondsSince(faulted);
        out.told = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(done);
        return out;
    }
    static bool WaitFor(double seconds, const std::function<bool()> &holds) {
        const auto start = Clock::now();
        while (SecondsSince(start) < seconds) {
            if (holds()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool WaitForFreePort(double seconds) {
        return WaitFor(seconds, [&] { return served.LocalPortFree(); });
    }

    ServedBus served;
    Rom rom;
    std::vector<uint8_t> old_data, new_data, old_memory;
};

TEST_P(NetworkFaultTest, ServerKilledMidWrite) {
    ASSERT_TRUE(served.Serve());
    const Outcome out = WriteWithFault([&] { served.server->Stop(SIGKILL); });
    EXPECT_LT(out.result, 0) << "the write ended before the server was killed";
    EXPECT_LT(out.seconds_after_fault, kDriverTimeout + kMargin);
    EXPECT_NE(out.told.find(served.url), std::string::npos) << out.told;
    EXPECT_TRUE(WaitForFreePort(1));
    const std::vector<uint8_t> now = served.bus.Memory(rom);
    ExpectOldOrNewPages(now, old_memory, NewMemory());
}

// Every memory type that takes packet writes: NVRAM, counter NVRAM, SHA, EEPROM, OTP EEPROM.
INSTANTIATE_TEST_SUITE_P(MemoryTypes, NetworkFaultTest,
                         ::testing::Values(WritePath{0x0C, 508}, WritePath{0x1D, 508}, WritePath{0x18, 508},
                                           WritePath{0x23, 508}, WritePath{0x14, 29}),
                         PathName);

class NetworkNvramFaultTest : public NetworkFaultTest {};

// The server's call of the cut client runs on at the bus's real-time pace, which a loaded host
// stretches well past the driver's timeout; the lease outlives that wait, so only the closed
// connection can free the port within it.
constexpr const char *kLongLeaseSeconds = "60";
constexpr double kServerCallBound = 20;

TEST_P(NetworkNvramFaultTest, ConnectionCutMidWrite) {
    ASSERT_TRUE(served.Serve({"--lease", kLongLeaseSeconds}));
    CuttableProxy proxy(served.server->url());
    served.PointClientAt(proxy.url());
    const Outcome out = WriteWithFault([&] { proxy.Cut(); });
    EXPECT_LT(out.result, 0);
    EXPECT_LT(out.seconds_after_fault, kDriverTimeout + kMargin);
    EXPECT_NE(out.told.find(proxy.url()), std::string::npos) << out.told;
    // The server finishes the call it runs, then sees the connection gone and ends the lease; it
    // logs that after the port is free again.
    EXPECT_TRUE(WaitForFreePort(kServerCallBound));
    EXPECT_TRUE(WaitFor(kServerCallBound, [&] { return served.server->Log().find("connection closed") != std::string::npos; }))
        << served.server->Log();
    const std::vector<uint8_t> now = served.bus.Memory(rom);
    ExpectOldOrNewPages(now, old_memory, NewMemory());
}

TEST_P(NetworkNvramFaultTest, StalledServerFailsTheCallWithinTheTimeout) {
    ASSERT_TRUE(served.Serve());
    const Outcome out = WriteWithFault([&] { kill(served.server->pid(), SIGSTOP); });
    kill(served.server->pid(), SIGCONT);
    EXPECT_LT(out.result, 0);
    EXPECT_GT(out.seconds_after_fault + 0.03, kDriverTimeout - 0.3);
    EXPECT_LT(out.seconds_after_fault, kDriverTimeout + kMargin);
    EXPECT_NE(out.told.find(served.url), std::string::npos) << out.told;
    EXPECT_NE(out.told.find("no answer"), std::string::npos) << out.told;
}

TEST_P(NetworkNvramFaultTest, ClientKilledMidWrite) {
    ASSERT_TRUE(served.Serve());
    const pid_t child = fork();
    if (child == 0) {
        const int32_t h = QXExtendedStartSession(kNetPortNumber, kNetworkPortType, nullptr);
        std::vector<uint8_t> sb(ZUMF_STATE_BUFFER_SIZE, 0);
        if (h <= 0 || served.Select(h, sb.data(), rom) != 1) _exit(1);
        QXWritePacket(h, sb.data(), 0, new_data.data(), static_cast<int16_t>(new_data.size()));
        _exit(0);
    }
    ASSERT_TRUE(served.WaitForLease(3)) << "the client never took the port";
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // selection and the first pages
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(WaitForFreePort(kDriverTimeout));
    const std::vector<uint8_t> now = served.bus.Memory(rom);
    ExpectOldOrNewPages(now, old_memory, NewMemory());
}

INSTANTIATE_TEST_SUITE_P(Nvram, NetworkNvramFaultTest, ::testing::Values(WritePath{0x0C, 508}), PathName);

}  // namespace
}  // namespace zumf_test
