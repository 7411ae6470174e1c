// SPDX-License-Identifier: MIT
#include "network_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "skeinnet_control.h"
#include "state_carry.h"

namespace skeinnet {

namespace {

// Turns calls on a handle into HTTP requests made under a lease. StartSession reads the port's
// settings, asks the server for a lease and files the session under a new handle; Call looks that
// session up, sends the request and copies the answer into the caller's buffers; EndSession takes
// it out of the map and gives the lease back. mutex_ guards the map and the serial, while a
// session's own calls mutex puts its requests in order. The two are never held together, so a slow
// server does not hold up other sessions.
constexpr int32_t kSerialShift = 8;  // bits 0-7 of a handle are the port type and number
// The largest handle is 4194303 * 256 + 255 = 1073741823, which stays positive in an int32_t and
// so cannot be taken for a negative result code.
constexpr int32_t kSerialLimit = 1 << 22;
constexpr long kCreated = 201, kOk = 200, kNoContent = 204;
constexpr long kUnauthorized = 401, kForbidden = 403, kNotFound = 404, kConflict = 409, kBadGateway = 502;

// Keeps a long error page from flooding stderr: at most 200 characters, none from after the first
// newline.
std::string FirstLine(const std::string &text) {
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > 200) line.resize(200);
    return line;
}

}  // namespace

// Built on first use; the language makes this happen once even when several threads arrive
// together.
Driver &Driver::Instance() {
    static Driver driver;
    return driver;
}

void Driver::Tell(const Session &session, const std::string &call, const std::string &what) {
    std::fprintf(stderr, "skeinnet: %s: %s: %s\n", session.config.url.c_str(), call.c_str(), what.c_str());
    std::fflush(stderr);
}

// Hands out a shared owner, so a session that EndSession removes meanwhile stays alive until the
// caller lets go of it.
std::shared_ptr<Driver::Session> Driver::Find(int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(handle);
    return it == sessions_.end() ? nullptr : it->second;
}

int32_t Driver::StartSession(int port_number, int port_type, int32_t *options) {
    auto session = std::make_shared<Session>();
    std::string error;
    // A number out of range stops before ReadPortConfig runs and leaves error empty, which is how
    // the message below tells the two cases apart.
    if (port_number < 0 || port_number > 15 || !ReadPortConfig(port_number, &session->config, &error)) {
        std::fprintf(stderr, "skeinnet: port %d: %s\n", port_number, error.empty() ? "port number not 0-15" : error.c_str());
        return result::kStartFailed;
    }
    TransportOptions transport;
    transport.ca_file = session->config.ca_file;
    transport.pinned_key = session->config.pinned_key;
    transport.timeout_ms = session->config.timeout_ms;
    transport.hello_url = session->config.server + kPathPrefix + kHelloPath;
    if (!session->config.token_file.empty() && !ReadToken(session->config.token_file, &transport.token, &error)) {
        Tell(*session, "QXExtendedStartSession", error);
        return result::kStartFailed;
    }
    session->transport = MakeTransport(transport);

    CallRequest request;
    request.arguments = {options ? *options : 0};
    const TransportResponse response =
        session->transport->Send("POST", session->config.server + kPathPrefix + "/ports/" + session->config.port_name + "/lease",
                                 EncodeRequest(request));
    CallResult answer;
    std::string decode_error;
    const bool decoded = DecodeResult(response.body, &answer, &decode_error);
    if (response.status == 0) {
        Tell(*session, "QXExtendedStartSession", "no answer: " + response.error);
        return result::kStartFailed;
    }
    // This branch and the next also want a decodable body, because a proxy on the way can send the
    // same status with a page of its own; that falls through to the general message.
    if (response.status == kConflict && decoded) return result::kBusy;  // another client or process holds it
    if (response.status == kBadGateway && decoded) {
        Tell(*session, "QXExtendedStartSession", "the server's port did not start: " + std::to_string(answer.result));
        // Only a negative code is passed on, since 0 or more could be taken for a handle.
        return answer.result < 0 ? answer.result : result::kStartFailed;
    }
    const std::string lease(answer.data.begin(), answer.data.end());
    if (response.status != kCreated || !decoded || !IsLeaseId(lease)) {
        Tell(*session, "QXExtendedStartSession",
             response.status == kUnauthorized ? "the server refused the token (401)"
                                              : "HTTP " + std::to_string(response.status) + ": " +
                                                    FirstLine(decoded ? decode_error : response.body));
        return result::kStartFailed;
    }
    // The session is filed only once its lease is known to be well formed, so a failed start
    // leaves nothing in the map. The 1 counts the lease request itself.
    session->lease = lease;
    session->round_trips = 1;
    std::lock_guard<std::mutex> lock(mutex_);
    // Serial 3, type 6 and port 2 give 3 * 256 + 6 * 16 + 2 = 866. The serial gives a reopened
    // port a different handle, so its old one is not found until the serial wraps back to 1.
    const int32_t handle = (next_serial_ << kSerialShift) | ((port_type & 0x0F) << 4) | (port_number & 0x0F);
    next_serial_ = next_serial_ + 1 < kSerialLimit ? next_serial_ + 1 : 1;
    sessions_[handle] = session;
    return handle;
}

int16_t Driver::EndSession(int32_t handle) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sessions_.find(handle);
        if (it == sessions_.end()) return result::kInvalidSession;
        session = it->second;
        // Erased before the server is told, so new lookups fail at once and a second EndSession
        // gets kInvalidSession.
        sessions_.erase(it);
    }
    // Waits for a call in progress, so that the lease is not given back under it. A lost session
    // sends no DELETE, as the server has already disowned it.
    std::lock_guard<std::mutex> calls(session->calls);
    // A server that does not answer lets the lease run out by itself.
    if (!session->lost) session->transport->Send("DELETE", session->config.server + kPathPrefix + "/leases/" + session->lease, "");
    return result::kOk;
}

// Does not ask the server: a lease that ran out there counts as valid here until a call gets a
// 404.
bool Driver::Valid(int32_t handle) {
    std::shared_ptr<Session> session = Find(handle);
    return session && !session->lost;
}

// The record must have room for a whole SkeinNetAdapterSpec. This also works on a lost session,
// since it reads only local data.
int16_t Driver::AdapterSpec(int32_t handle, void *record) {
    std::shared_ptr<Session> session = Find(handle);
    if (!session) return result::kInvalidSession;
    if (!record) return result::kNotAvailable;
    SkeinNetAdapterSpec spec{};
    spec.version = SKEINNET_ADAPTER_VERSION;
    spec.port_number = static_cast<uint8_t>(handle & 0x0F);
    spec.port_type = static_cast<uint8_t>((handle >> 4) & 0x0F);
    spec.timeout_ms = static_cast<uint32_t>(session->config.timeout_ms);
    spec.round_trips = session->round_trips;
    // A URL too long for the field is cut and still ends in a zero.
    std::snprintf(spec.url, sizeof spec.url, "%s", session->config.url.c_str());
    std::memcpy(record, &spec, sizeof spec);
    return result::kOk;
}

int16_t Driver::Call(int32_t handle, int slot, const std::vector<int32_t> &arguments, const CallBuffers &buffers,
                     std::vector<int32_t> *outputs) {
    const RemoteEntry *entry = RemoteEntryOfSlot(slot);
    std::shared_ptr<Session> session = Find(handle);
    if (!entry || !session) return result::kInvalidSession;
    const std::string call = std::string("QX") + entry->name;
    std::lock_guard<std::mutex> calls(session->calls);
    // Tested after taking the lock, because the call waited for may just have set it.
    if (session->lost) return result::kInvalidSession;

    CallRequest request;
    request.arguments = arguments;
    if (entry->carry) {
        if (!TakeCarry(handle, buffers.state, &request.carry)) return result::kInvalidSession;
        request.has_carry = true;
    }
    // data_in must hold this many bytes, which is the length argument after clamping: 1024 for a
    // BlockIO of 2000.
    const size_t data_size = DataInSize(*entry, arguments);
    if (data_size) {
        if (!buffers.data_in) return result::kNotAvailable;
        request.data.assign(buffers.data_in, buffers.data_in + data_size);
    }

    const TransportResponse response = session->transport->Send(
        "POST", session->config.server + kPathPrefix + "/leases/" + session->lease + "/" + entry->name, EncodeRequest(request));
    ++session->round_trips;
    // There is no retry here: after a timeout the server may already have run the call, and
    // repeating one that changes devices could do so twice. The session is not marked lost, so
    // later calls still go out.
    if (response.status == 0) {
        Tell(*session, call, "no answer within " + std::to_string(session->config.timeout_ms) + " ms: " + response.error);
        return result::kNoAnswer;
    }
    if (response.status == kNotFound) {
        // From now on calls fail without a request, but the session stays in the map until
        // EndSession.
        session->lost = true;
        Tell(*session, call, "the server no longer holds this session (it ended, expired or the server restarted)");
        return result::kInvalidSession;
    }
    CallResult answer;
    std::string error;
    // A read-only refusal brings an encoded result too, so 403 is decoded like 200.
    if ((response.status != kOk && response.status != kForbidden) || !DecodeResult(response.body, &answer, &error)) {
        Tell(*session, call, response.status == kUnauthorized ? "the server refused the token (401)"
                                                              : "HTTP " + std::to_string(response.status) + ": " +
                                                                    FirstLine(error.empty() ? response.body : error));
        return result::kNoAnswer;
    }
    if (response.status == kForbidden) {
        Tell(*session, call, "refused: the server serves this port read-only");
        return static_cast<int16_t>(answer.result);
    }
    // Must come before PutCarry, so that an answer of the wrong shape is not copied into the
    // caller's buffers. For Rom it has to bring carry, eight outputs and no data.
    if (answer.has_carry != entry->carry || answer.data.size() > static_cast<size_t>(entry->data_out_max) ||
        static_cast<int>(answer.outputs.size()) != entry->outputs) {
        Tell(*session, call, "the server's answer does not fit the call");
        return result::kNoAnswer;
    }
    if (entry->carry) PutCarry(handle, buffers.state, answer.carry, false);
    // Bytes beyond the caller's buffer are dropped without an error: an answer of 512 bytes fills
    // a buffer of 100 and the rest is lost.
    if (buffers.data_out) std::copy_n(answer.data.begin(), std::min(answer.data.size(), buffers.data_out_size), buffers.data_out);
    if (outputs) *outputs = answer.outputs;
    return static_cast<int16_t>(answer.result);
}

}  // namespace skeinnet
