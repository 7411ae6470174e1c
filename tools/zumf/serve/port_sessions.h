// SPDX-License-Identifier: MIT
// The session manager of `zumf serve`: per served port, at most one local session, held by a
// remote lease (the network port driver's session) or by one piece of work, and a lock that keeps
// calls on the port from interleaving. Leases end when the client ends them, when its connection
// is gone, or after a silence longer than the lease time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serve_context.h"

namespace zumf_tool::serve {

class PortSessionManager : public PortSessions {
  public:
    using Clock = std::chrono::steady_clock;
    using Log = std::function<void(const std::string &)>;

    PortSessionManager(const ServeOptions &options, Log log);
    ~PortSessionManager() override;

    PortUse WithPort(const ServedPort &port, std::chrono::milliseconds wait,
                     const std::function<void(int32_t handle, uint8_t *state)> &work,
                     int32_t *start_result = nullptr) override;
    bool Leased(const ServedPort &port) const override;

    // A remote session on the port for the client at `peer` ("ADDR:PORT"). kDone: *lease names it.
    PortUse StartLease(const ServedPort &port, int32_t options, const std::string &peer, std::string *lease,
                       int32_t *start_result);
    // Runs work with the lease's local session and state buffer; false when the lease is not (or
    // no longer) open. The call counts as the lease's activity.
    bool WithLease(const std::string &lease, const std::string &peer,
                   const std::function<void(int32_t handle, uint8_t *state)> &work);
    // Ends the lease on the client's request; false when it is not open.
    bool EndLease(const std::string &lease);
    // Ends the leases silent for longer than the lease time, and those whose client connection is
    // gone (peer_gone tells, for an "ADDR:PORT", whether its connection has closed).
    void EndIdleLeases(const std::function<bool(const std::string &peer)> &peer_gone);
    // Ends every open session (server stop); a running call finishes first.
    void EndAll();
    // Remote sessions ended so far.
    uint64_t ended_leases() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_leases_;
    }

  private:
    struct Port;
    Port *Find(const ServedPort &port) const;
    Port *FindLease(const std::string &lease) const;
    // Ends the lease's local session; the port's work lock is held. reason goes to the log line.
    void EndLeaseLocked(Port &port, const char *reason);

    const ServeOptions &options_;
    Log log_;
    std::vector<std::unique_ptr<Port>> ports_;
    mutable std::mutex mutex_;  // the lease fields of every port, ended_leases_
    // Held for every call into the library, one at a time; mutex_ is never held while taking it.
    std::mutex library_;
    uint64_t ended_leases_ = 0;
};

}  // namespace zumf_tool::serve
