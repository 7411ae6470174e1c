// SPDX-License-Identifier: MIT
#include "driver_routes.h"

#include <httplib.h>

#include <algorithm>

#include "state_carry.h"
#include "zumf32.h"
#include "zumf32_driver.h"

namespace zumf_tool::serve {

namespace {

using skeinnet::CallRequest;
using skeinnet::CallResult;
using skeinnet::RemoteEntry;

constexpr char kBodyType[] = "application/octet-stream";
constexpr char kTextType[] = "text/plain";
constexpr int kScratch = 4200;         // larger than any buffer a call reads or writes
constexpr int kPacketCapacityMax = 512;  // no packet holds more than 508 bytes

// The client's address as the connection watch names it.
std::string Peer(const httplib::Request &request) {
    const std::string &a = request.remote_addr;
    return (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(request.remote_port);
}

// The body carries the encoded result whatever the status, so a client also gets the library's
// code with a 403, 409 or 502. Refuse is for requests that have no such result to give.
void Answer(httplib::Response &response, int status, const CallResult &result) {
    response.status = status;
    response.set_content(skeinnet::EncodeResult(result), kBodyType);
}

void Refuse(httplib::Response &response, int status, const std::string &why) {
    response.status = status;
    response.set_content(why + "\n", kTextType);
}

// The index is not checked here: decoding against the entry must already have supplied that many
// arguments.
int16_t Short(const CallRequest &r, size_t i) { return static_cast<int16_t>(r.arguments[i]); }

// A failed query counts as no, so an answer gets no extra byte unless the memory type is known to
// be one of the three EPROM kinds.
bool ReadsRedirectByte(int32_t handle, uint8_t *state) {
    uint8_t record[ZUMF_FAMILY_SPEC_SIZE] = {0};
    if (QXGetFamilySpec(handle, state, record) != 1) return false;
    // The type is stored low byte first: bytes 02 01 give 0x0102.
    const int type = record[ZUMF_FAMILY_SPEC_MEMORY_TYPE] | (record[ZUMF_FAMILY_SPEC_MEMORY_TYPE + 1] << 8);
    return type == MEM_EPROM || type == MEM_EPROM_EXT || type == MEM_EPROM_SWITCH;
}

}  // namespace

// Must run while the lease's session is held, as WithLease does, because the carry, the call and
// the carry's return all work on the same state buffer. A library failure is no error here; it
// travels in the result.
CallResult RunDriverCall(const RemoteEntry &entry, const CallRequest &request, int32_t handle, uint8_t *state) {
    CallResult out;
    if (entry.carry) skeinnet::PutCarry(handle, state, request.carry, true);
    // One zeroed buffer serves as input and output. The copy relies on request.data being no
    // longer than kScratch, and bytes a call leaves unwritten go back as zeros or as the client's
    // own data.
    std::vector<uint8_t> buffer(kScratch, 0);
    std::copy(request.data.begin(), request.data.end(), buffer.begin());
    size_t data_back = 0;
    // A slot without a case below keeps this value, so the client gets a result code for it too.
    int32_t r = ZUMF_NET_NOT_SUPPORTED;
    switch (entry.slot) {
    case ZUMF_SLOT_SETUP: r = QXSetup(handle); break;
    case ZUMF_SLOT_TOUCH_BYTE: r = QXTouchByte(handle, Short(request, 0)); break;
    case ZUMF_SLOT_TOUCH_RESET: r = QXTouchReset(handle); break;
    case ZUMF_SLOT_TOUCH_BIT: r = QXTouchBit(handle, Short(request, 0)); break;
    case ZUMF_SLOT_CLOSE: r = QXClose(handle); break;
    case ZUMF_SLOT_PROGRAM_PULSE: r = QXProgramPulse(handle); break;
    case ZUMF_SLOT_PORT_SETUP: r = QXPortSetup(handle); break;
    case ZUMF_SLOT_LINE: r = QXLine(handle, request.arguments[0]); break;
    case ZUMF_SLOT_SKEIN_COM: r = QXSkeinCom(handle, Short(request, 0), Short(request, 1)); break;
    case ZUMF_SLOT_SKEIN_LEVEL: r = QXSkeinLevel(handle, Short(request, 0), Short(request, 1), Short(request, 2)); break;
    case ZUMF_SLOT_FIRST: r = QXFirst(handle, state); break;
    case ZUMF_SLOT_NEXT: r = QXNext(handle, state); break;
    case ZUMF_SLOT_FIRST_ALARM: r = QXFirstAlarm(handle, state); break;
    case ZUMF_SLOT_NEXT_ALARM: r = QXNextAlarm(handle, state); break;
    case ZUMF_SLOT_SEARCH: r = QXSearch(handle, state, Short(request, 0), Short(request, 1), Short(request, 2)); break;
    case ZUMF_SLOT_ACCESS: r = QXAccess(handle, state); break;
    case ZUMF_SLOT_OVER_ACCESS: r = QXOverAccess(handle, state); break;
    case ZUMF_SLOT_STRONG_ACCESS: r = QXStrongAccess(handle, state); break;
    case ZUMF_SLOT_STRONG_ALARM_ACCESS: r = QXStrongAlarmAccess(handle, state); break;
    case ZUMF_SLOT_FAMILY_SEARCH_SETUP: r = QXFamilySearchSetup(handle, state, Short(request, 0)); break;
    case ZUMF_SLOT_SKIP_FAMILY: r = QXSkipFamily(handle, state); break;
    case ZUMF_SLOT_AUTO_OVER_DRIVE: r = QXAutoOverDrive(handle, state, Short(request, 0)); break;
    case ZUMF_SLOT_ROM: {
        int16_t rom[ZUMF_ROM_SIZE];
        // The array goes in and out: the client's values are passed to the call, and all
        // ZUMF_ROM_SIZE of them go back in order, whatever the result.
        for (size_t i = 0; i < ZUMF_ROM_SIZE; ++i) rom[i] = Short(request, i);
        r = QXRom(handle, state, rom);
        for (int16_t v : rom) out.outputs.push_back(v);
        break;
    }
    case ZUMF_SLOT_READ_PACKET: {
        // The client names its own capacity, so it is capped before the library sees it: 4000
        // becomes 512, while 100 stays 100.
        const int16_t capacity = std::min<int16_t>(Short(request, 1), kPacketCapacityMax);
        r = QXReadPacket(handle, state, Short(request, 0), buffer.data(), capacity);
        // A positive result is the packet's length. ZUMF_TP_REDIRECTED is a result code, not a
        // length, yet comes with one byte of data; other results send none.
        data_back = r > 0 ? static_cast<size_t>(r) : r == ZUMF_TP_REDIRECTED ? 1 : 0;
        break;
    }
    case ZUMF_SLOT_WRITE_PACKET: r = QXWritePacket(handle, state, Short(request, 0), buffer.data(), Short(request, 1)); break;
    // With a second argument of 0, a 32-byte page from an EPROM device sends 33 bytes; with any
    // other second argument it sends 32. The device type is asked for only after a successful
    // read.
    case ZUMF_SLOT_EXTENDED_READ_PAGE:
        r = QXExtendedReadPage(handle, state, Short(request, 0), buffer.data(), Short(request, 1));
        // Data reads of EPROM pages add the redirection byte after the page.
        if (r > 0) data_back = static_cast<size_t>(r) + (Short(request, 1) == 0 && ReadsRedirectByte(handle, state) ? 1 : 0);
        break;
    case ZUMF_SLOT_PROGRAM_BYTE: {
        // The call gets a pointer to bits, so its value goes back as an output even when the call
        // fails.
        int16_t bits = Short(request, 3);
        r = QXProgramByte(handle, state, Short(request, 0), Short(request, 1), Short(request, 2), &bits, Short(request, 4));
        out.outputs.push_back(bits);
        break;
    }
    case ZUMF_SLOT_PROGRAM_BLOCK: {
        int16_t bits = Short(request, 2);
        r = QXProgramBlock(handle, state, buffer.data(), Short(request, 0), Short(request, 1), &bits);
        out.outputs.push_back(bits);
        break;
    }
    case ZUMF_SLOT_BLOCK_IO:
        r = QXBlockIO(handle, buffer.data(), Short(request, 0));
        // The answer is as long as the block sent, not as long as r says, because the call works
        // in place on the buffer.
        data_back = request.data.size();
        break;
    case ZUMF_SLOT_BLOCK_STREAM:
        r = QXBlockStream(handle, buffer.data(), Short(request, 0));
        data_back = request.data.size();
        break;
    default: break;
    }
    out.result = r;
    // The entry's own maximum bounds the answer, whatever length the case above worked out.
    data_back = std::min<size_t>(data_back, static_cast<size_t>(entry.data_out_max));
    out.data.assign(buffer.begin(), buffer.begin() + static_cast<long>(data_back));
    // The carry is taken last, after the extra query of a page read as well, so that it reflects
    // every library call made here.
    if (entry.carry) out.has_carry = skeinnet::TakeCarry(handle, state, &out.carry);
    return out;
}

// The handlers keep references to context and sessions, so both must outlive the HTTP server's use
// of these routes.
void RegisterDriverRoutes(ServeContext &context, PortSessionManager &sessions) {
    httplib::Server &http = context.http();
    const std::string prefix = skeinnet::kPathPrefix;

    context.AllowPathWithoutToken(prefix + skeinnet::kHelloPath);
    // A body of its own: an answer with a length keeps the connection open in every client.
    http.Get(prefix + skeinnet::kHelloPath, [](const httplib::Request &, httplib::Response &response) {
        response.set_content(skeinnet::kHelloAnswer, kTextType);
    });

    http.Get(prefix + "/ports", [&context, &sessions](const httplib::Request &, httplib::Response &response) {
        std::string text;
        // Leased locks anew for each port, so the list is no single snapshot: a lease may start or
        // end between two lines of it.
        for (const ServedPort &port : context.options().ports)
            text += port.Name() + (sessions.Leased(port) ? " leased\n" : " free\n");
        response.set_content(text, kTextType);
    });

    http.Post(prefix + R"(/ports/([0-9]{1,2}:[0-9]{1,2})/lease)",
              [&context, &sessions](const httplib::Request &request, httplib::Response &response) {
                  int type = 0, number = 0;
                  if (!skeinnet::ParsePortName(request.matches[1], &type, &number))
                      return Refuse(response, 404, "no such port: " + std::string(request.matches[1]));
                  CallRequest call;
                  std::string error;
                  // The body is decoded before a session is started, so a malformed request never
                  // touches the port.
                  if (!skeinnet::DecodeRequest(skeinnet::SessionStartEntry(), request.body, &call, &error))
                      return Refuse(response, 400, "malformed session start: " + error);
                  if (context.stop().Requested()) return Refuse(response, 503, "the server is stopping");
                  // The casts lose nothing, as the path pattern admits at most two digits for each
                  // number.
                  const ServedPort port{static_cast<int16_t>(type), static_cast<int16_t>(number)};
                  std::string lease;
                  int32_t started = 0;
                  CallResult result;
                  // On success the result is the session handle and the data is the lease id,
                  // which the client puts in the path of its later requests. A failed start gives
                  // 502 with the library's own code.
                  switch (sessions.StartLease(port, call.arguments[0], Peer(request), &lease, &started)) {
                  case PortUse::kDone:
                      result.result = started;
                      result.data.assign(lease.begin(), lease.end());
                      return Answer(response, 201, result);
                  case PortUse::kBusy: return Answer(response, 409, result);
                  case PortUse::kUnknown: return Refuse(response, 404, "port " + port.Name() + " is not served here");
                  case PortUse::kFailed: result.result = started; return Answer(response, 502, result);
                  }
              });

    // The pattern takes exactly the 32 lower-case hex digits NewLeaseId makes. Deleting the same
    // lease twice gives 404 the second time.
    http.Delete(prefix + R"(/leases/([0-9a-f]{32}))",
                [&sessions](const httplib::Request &request, httplib::Response &response) {
                    if (!sessions.EndLease(request.matches[1])) return Refuse(response, 404, "no such lease (ended or expired)");
                    response.status = 204;
                });

    http.Post(prefix + R"(/leases/([0-9a-f]{32})/([A-Za-z]{1,32}))",
              [&context, &sessions](const httplib::Request &request, httplib::Response &response) {
                  // The entry is looked up first because it tells DecodeRequest how to read the
                  // body.
                  const RemoteEntry *entry = skeinnet::FindRemoteEntry(request.matches[2]);
                  if (!entry) return Refuse(response, 404, "no such entry: " + std::string(request.matches[2]));
                  CallRequest call;
                  std::string error;
                  if (!skeinnet::DecodeRequest(*entry, request.body, &call, &error))
                      return Refuse(response, 400, "malformed " + std::string(entry->name) + " call: " + error);
                  // This refusal comes before the lease is looked up, so a refused call neither
                  // waits for the port nor counts as activity that keeps the lease alive.
                  if (context.read_only() && entry->changes_devices) {
                      CallResult refused;
                      refused.result = ZUMF_NET_NOT_SUPPORTED;
                      return Answer(response, 403, refused);
                  }
                  CallResult result;
                  // WithLease runs the lambda before it returns, so capturing locals by reference
                  // holds. When it returns false the lambda has not run and result is still empty.
                  const bool open = sessions.WithLease(request.matches[1], Peer(request), [&](int32_t handle, uint8_t *state) {
                      result = RunDriverCall(*entry, call, handle, state);
                  });
                  if (!open) return Refuse(response, 404, "no such lease (ended or expired)");
                  // Status 200 means that the call was made; whether it succeeded is in the
                  // encoded result.
                  Answer(response, 200, result);
              });
}

}  // namespace zumf_tool::serve
