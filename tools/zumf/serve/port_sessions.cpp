// SPDX-License-Identifier: MIT
#include "port_sessions.h"

#include <cstdio>
#include <random>

#include "zumf32.h"

namespace zumf_tool::serve {

namespace {

// Sixteen bytes make 32 hex digits, the length the lease routes match; change one and the other
// must follow.
constexpr int kLeaseIdBytes = 16;
// Bit 2 of the session options: leave the bus speed alone (the remote caller sets it itself).
constexpr int32_t kKeepSpeed = 4;

std::string NewLeaseId() {
    // Request threads share the one random source, so drawing from it is serialized.
    static std::mutex mutex;
    static std::random_device source;
    std::lock_guard<std::mutex> lock(mutex);
    std::string id;
    char digits[3];
    for (int i = 0; i < kLeaseIdBytes; ++i) {
        // Two digits with a leading zero keep the length fixed: the byte 10 prints as 0a.
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(source() & 0xFF));
        id += digits;
    }
    return id;
}

std::string Seconds(std::chrono::steady_clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

}  // namespace

// Lock order is work first, then mutex_ or library_. The manager doesn't hold mutex_ across
// library calls, so Leased can answer while a slow call runs on the port.
struct PortSessionManager::Port {
    ServedPort id;
    std::timed_mutex work;  // held for every call and every piece of work on the port
    // Guarded by the manager's mutex_:
    std::string lease;  // empty: no remote lease
    int32_t handle = 0;
    std::vector<uint8_t> state;
    std::string peer;
    Clock::time_point started, last;
    uint64_t calls = 0;
};

PortSessionManager::PortSessionManager(const ServeOptions &options, Log log) : options_(options), log_(std::move(log)) {
    for (const ServedPort &p : options.ports) {
        // Each Port is allocated on its own because a timed_mutex can't be moved, and so that
        // pointers from Find stay valid.
        ports_.push_back(std::make_unique<Port>());
        ports_.back()->id = p;
    }
}

PortSessionManager::~PortSessionManager() { EndAll(); }

// Needs no lock, as the list and the ids don't change after construction.
PortSessionManager::Port *PortSessionManager::Find(const ServedPort &port) const {
    for (const auto &p : ports_)
        if (p->id == port) return p.get();
    return nullptr;
}

// The caller holds mutex_. An empty id is turned away because it would match the first port
// without a lease.
PortSessionManager::Port *PortSessionManager::FindLease(const std::string &lease) const {
    if (lease.empty()) return nullptr;
    for (const auto &p : ports_)
        if (p->lease == lease) return p.get();
    return nullptr;
}

// The answer may be outdated once the lock is released; code that depends on it asks again while
// holding the port's work lock.
bool PortSessionManager::Leased(const ServedPort &port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *p = Find(port);
    return p && !p->lease.empty();
}

PortUse PortSessionManager::WithPort(const ServedPort &port, std::chrono::milliseconds wait,
                                     const std::function<void(int32_t, uint8_t *)> &work, int32_t *start_result) {
    Port *p = Find(port);
    if (!p) return PortUse::kUnknown;
    // Asked before the wait so that a leased port is reported at once, and again after it because
    // a lease may have started meanwhile.
    if (Leased(port)) return PortUse::kBusy;
    std::unique_lock<std::timed_mutex> hold(p->work, std::defer_lock);
    if (!hold.try_lock_for(wait)) return PortUse::kBusy;
    if (Leased(port)) return PortUse::kBusy;
    // Held from the session's start to its end, so work on other ports waits too. The work must
    // not call back into a method that takes library_, and must not throw, or the session would
    // stay open.
    std::lock_guard<std::mutex> library(library_);
    const int32_t handle = QXExtendedStartSession(port.number, port.type, nullptr);
    if (start_result) *start_result = handle;
    if (handle == 0) return PortUse::kBusy;  // another process holds the port
    if (handle < 0) return PortUse::kFailed;
    std::vector<uint8_t> state(ZUMF_STATE_BUFFER_SIZE, 0);
    work(handle, state.data());
    QXEndSession(handle);
    return PortUse::kDone;
}

PortUse PortSessionManager::StartLease(const ServedPort &port, int32_t options, const std::string &peer,
                                       std::string *lease, int32_t *start_result) {
    Port *p = Find(port);
    if (!p) return PortUse::kUnknown;
    if (Leased(port)) return PortUse::kBusy;
    std::unique_lock<std::timed_mutex> hold(p->work, std::defer_lock);
    // A piece of work on the port is short; a second remote client is told at once.
    if (!hold.try_lock_for(std::chrono::milliseconds(500))) return PortUse::kBusy;
    if (Leased(port)) return PortUse::kBusy;
    // The client's other options are kept: 1 becomes 5.
    int32_t session_options = options | kKeepSpeed;
    int32_t handle;
    {
        std::lock_guard<std::mutex> library(library_);
        handle = QXExtendedStartSession(port.number, port.type, &session_options);
    }
    *start_result = handle;
    if (handle == 0) return PortUse::kBusy;
    if (handle < 0) return PortUse::kFailed;
    // The lease is published only once its session is open, with the work lock still held, so no
    // call can find the id before its handle and state are set.
    std::lock_guard<std::mutex> lock(mutex_);
    p->lease = NewLeaseId();
    p->handle = handle;
    p->state.assign(ZUMF_STATE_BUFFER_SIZE, 0);
    p->peer = peer;
    p->started = p->last = Clock::now();
    p->calls = 0;
    *lease = p->lease;
    return PortUse::kDone;
}

bool PortSessionManager::WithLease(const std::string &lease, const std::string &peer,
                                   const std::function<void(int32_t, uint8_t *)> &work) {
    Port *p;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        p = FindLease(lease);
    }
    if (!p) return false;
    std::lock_guard<std::timed_mutex> hold(p->work);
    int32_t handle;
    uint8_t *state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The port may even have a new lease by now, so the id is compared again before its
        // session is used.
        if (p->lease != lease) return false;  // ended while this call waited
        handle = p->handle;
        // The pointer outlives mutex_ because state is only reassigned or cleared under the work
        // lock, which this call holds.
        state = p->state.data();
        // A client that reconnects comes from another port, so the connection watch must follow
        // its latest address.
        p->peer = peer;
    }
    {
        std::lock_guard<std::mutex> library(library_);
        work(handle, state);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set after the call, so that a long call does not use up the lease's idle time.
    p->last = Clock::now();
    ++p->calls;
    return true;
}

// The caller holds p.work. The lease is cleared before its session is closed, and a port without
// one is left alone, so EndAll can run again from the destructor.
void PortSessionManager::EndLeaseLocked(Port &p, const char *reason) {
    std::string line;
    int32_t handle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (p.lease.empty()) return;
        handle = p.handle;
        line = "client " + p.peer + " on port " + p.id.Name() + ": session ended " + reason + " after " +
               Seconds(Clock::now() - p.started) + ", " + std::to_string(p.calls) + " calls";
        p.lease.clear();
        ++ended_leases_;
        p.handle = 0;
        p.state.clear();
    }
    // The port's work lock is held: no call can use the session any more.
    {
        std::lock_guard<std::mutex> library(library_);
        QXEndSession(handle);
    }
    log_(line);
}

bool PortSessionManager::EndLease(const std::string &lease) {
    Port *p;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        p = FindLease(lease);
    }
    if (!p) return false;
    std::lock_guard<std::timed_mutex> hold(p->work);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // While this waited, the lease may have ended and another client's begun; that one must
        // not be closed.
        if (p->lease != lease) return false;
    }
    EndLeaseLocked(*p, "by the client");
    return true;
}

void PortSessionManager::EndIdleLeases(const std::function<bool(const std::string &)> &peer_gone) {
    const auto now = Clock::now();
    for (const auto &p : ports_) {
        // A running call is activity; the port is looked at again on the next round.
        std::unique_lock<std::timed_mutex> hold(p->work, std::try_to_lock);
        if (!hold.owns_lock()) continue;
        const char *reason = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (p->lease.empty()) continue;
            // Silence is checked first, so the connection is looked up only for leases still
            // within their time.
            if (now - p->last > options_.lease_timeout)
                reason = "by the lease time (client silent)";
            else if (peer_gone && peer_gone(p->peer))
                reason = "as the client's connection closed";
        }
        if (reason) EndLeaseLocked(*p, reason);
    }
}

void PortSessionManager::EndAll() {
    for (const auto &p : ports_) {
        // Unlike the idle check, this waits for a running call to finish before ending its
        // session.
        std::lock_guard<std::timed_mutex> hold(p->work);
        EndLeaseLocked(*p, "at the server's stop");
    }
}

}  // namespace zumf_tool::serve
