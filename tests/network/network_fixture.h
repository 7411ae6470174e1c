// SPDX-License-Identifier: MIT
// Test fixture: a simulated bus served by a real `zumf serve` process on loopback, and the
// network port driver (port type 4, loaded by the library's loader) pointed at it, with raw HTTP
// requests (cpp-httplib's client) for what the driver never sends.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net_protocol.h"
#include "net_server.h"
#include "sim_bus.h"

namespace zumf_test {

// The served port: the simulator's fallback build, port 0; the client's network port number 0.
constexpr char kServedPort[] = "1:0";
constexpr int16_t kNetPortNumber = 0;

class ServedBus {
  public:
    ServedBus() : bus(Driver::Fallback, 0) {}
    ~ServedBus() { EndAll(); }

    // Starts the server with `--port 1:0` and further arguments; the client's registry names it
    // (url_override replaces the server's own URL, scheme and all; values go to the Network key).
    bool Serve(const std::vector<std::string> &args = {}, const std::string &values = "",
               const std::string &url_override = "", const std::string &listen = "127.0.0.1:0");
    // Points the client at url + "/1:0" with the given Network values, without a new server.
    void PointClientAt(const std::string &url, const std::string &values = "");

    // A client session of the network port driver (QXExtendedStartSession(0, 4, null)); kept for
    // the end of the test.
    int32_t StartClient();
    // A session on the served port from this process, as another local program would take it.
    int32_t StartLocal() { return QXExtendedStartSession(0, kFallbackPortType, nullptr); }
    // Whether a local program would get the port now (the session is ended again at once).
    bool LocalPortFree() {
        const int32_t h = StartLocal();
        if (h > 0) QXEndSession(h);
        return h > 0;
    }
    void EndAll();

    int16_t Select(int32_t handle, uint8_t *state, const Rom &rom);

    // Whether the server lists its port as leased (asked without taking the port; no token).
    bool PortLeased() const;
    // Waits up to `seconds` for the port to be leased; false when it never was.
    bool WaitForLease(double seconds) const;

    // The lease a raw client gets for the served port (empty when refused), and its status.
    std::string RawLease(httplib::Client &client, int *status, const httplib::Headers &headers = {});
    std::unique_ptr<httplib::Client> RawClient() const;

    SimBus bus;
    std::unique_ptr<NetServer> server;
    std::string url;  // what the client's registry names, without the port part
    std::vector<int32_t> sessions;
    std::vector<uint8_t> state = std::vector<uint8_t>(ZUMF_STATE_BUFFER_SIZE, 0);
};

using Clock = std::chrono::steady_clock;
inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A request body for the entry with the given arguments and data (a blank state carry where the
// entry takes one).
std::string RawCallBody(const skeinnet::RemoteEntry &entry, const std::vector<int32_t> &arguments,
                        const std::vector<uint8_t> &data = {});

}  // namespace zumf_test
