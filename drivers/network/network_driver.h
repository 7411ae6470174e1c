// SPDX-License-Identifier: MIT
// The network port driver's sessions: each is a lease on a port of a `zumf serve` server, and
// every driver call on it is one request that the server runs against its local port.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_transport.h"
#include "net_config.h"
#include "net_protocol.h"

namespace skeinnet {

namespace result {
constexpr int16_t kOk = 1;
constexpr int16_t kNoAnswer = -1;  // the server did not answer in time or answered nonsense; told on stderr
constexpr int16_t kNotAvailable = -2;
constexpr int16_t kInvalidSession = -200;
constexpr int32_t kBusy = 0;
constexpr int32_t kStartFailed = -1;
}  // namespace result

// What a call passes besides its arguments: the caller's state buffer (for the entries that
// carry state), the data it sends and the buffer that takes the data back.
struct CallBuffers {
    uint8_t *state = nullptr;
    const uint8_t *data_in = nullptr;
    uint8_t *data_out = nullptr;
    size_t data_out_size = 0;  // bytes data_out holds at most
};

class Driver {
  public:
    static Driver &Instance();

    int32_t StartSession(int port_number, int port_type, int32_t *options);
    int16_t EndSession(int32_t handle);
    bool Valid(int32_t handle);
    int16_t AdapterSpec(int32_t handle, void *record);

    // One forwarded call. outputs (may be null) gets the result's output values.
    int16_t Call(int32_t handle, int slot, const std::vector<int32_t> &arguments, const CallBuffers &buffers,
                 std::vector<int32_t> *outputs = nullptr);

  private:
    struct Session {
        PortConfig config;
        std::string lease;
        std::unique_ptr<HttpTransport> transport;
        bool lost = false;  // the server no longer knows the lease
        uint32_t round_trips = 0;
        std::mutex calls;
    };
    std::shared_ptr<Session> Find(int32_t handle);
    // One line on stderr naming the server's URL.
    static void Tell(const Session &session, const std::string &call, const std::string &what);

    std::mutex mutex_;
    std::map<int32_t, std::shared_ptr<Session>> sessions_;
    int32_t next_serial_ = 1;
};

}  // namespace skeinnet
