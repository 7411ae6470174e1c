// SPDX-License-Identifier: MIT
#include "net_protocol.h"

#include <cctype>
#include <cstring>

#include "zumf32_driver.h"

namespace skeinnet {

namespace {

// Turns driver calls and their results into byte strings and back, and holds the table that gives
// the shape of each forwarded call. The Encode functions append fields with the Put helpers; the
// Decode functions take them off in the same order through a Reader and stop at the first fault.
// Requests and results end in the same tail of carry and data, so PutTail and ReadTail must change
// together. DataInSize serves both to build a request and to check one, which keeps the two ends
// agreed on how many data bytes follow.
constexpr int kBlockMax = 1024;       // longest block transfer
constexpr int kPacketDataMax = 1024;  // longer than any packet; the library refuses above 508
constexpr int kPacketReadMax = 512;   // a packet's data (508) or the redirection byte
constexpr int kRawPageMax = 41;       // 40 bytes of a counter page and the byte after them
// Like the other data limits here, this must stay within kMaxData, or ReadTail refuses the call's
// data.
constexpr int kProgramBlockMax = 4095;
constexpr int kRomEntries = 8;

// name, slot, arguments, carry, length argument, data in max, data out max, outputs, changes devices
const std::vector<RemoteEntry> kEntries = {
    {"Setup", ZUMF_SLOT_SETUP, 0, false, -1, 0, 0, 0, false},
    {"TouchByte", ZUMF_SLOT_TOUCH_BYTE, 1, false, -1, 0, 0, 0, true},
    {"TouchReset", ZUMF_SLOT_TOUCH_RESET, 0, false, -1, 0, 0, 0, false},
    {"TouchBit", ZUMF_SLOT_TOUCH_BIT, 1, false, -1, 0, 0, 0, true},
    {"Close", ZUMF_SLOT_CLOSE, 0, false, -1, 0, 0, 0, false},
    {"ProgramPulse", ZUMF_SLOT_PROGRAM_PULSE, 0, false, -1, 0, 0, 0, true},
    {"PortSetup", ZUMF_SLOT_PORT_SETUP, 0, false, -1, 0, 0, 0, false},
    {"Line", ZUMF_SLOT_LINE, 1, false, -1, 0, 0, 0, true},
    {"SkeinCom", ZUMF_SLOT_SKEIN_COM, 2, false, -1, 0, 0, 0, false},
    {"SkeinLevel", ZUMF_SLOT_SKEIN_LEVEL, 3, false, -1, 0, 0, 0, true},
    {"First", ZUMF_SLOT_FIRST, 0, true, -1, 0, 0, 0, false},
    {"Next", ZUMF_SLOT_NEXT, 0, true, -1, 0, 0, 0, false},
    {"Search", ZUMF_SLOT_SEARCH, 3, true, -1, 0, 0, 0, false},
    {"Access", ZUMF_SLOT_ACCESS, 0, true, -1, 0, 0, 0, false},
    {"OverAccess", ZUMF_SLOT_OVER_ACCESS, 0, true, -1, 0, 0, 0, false},
    {"StrongAccess", ZUMF_SLOT_STRONG_ACCESS, 0, true, -1, 0, 0, 0, false},
    {"StrongAlarmAccess", ZUMF_SLOT_STRONG_ALARM_ACCESS, 0, true, -1, 0, 0, 0, false},
    {"Rom", ZUMF_SLOT_ROM, kRomEntries, true, -1, 0, 0, kRomEntries, false},
    {"FirstAlarm", ZUMF_SLOT_FIRST_ALARM, 0, true, -1, 0, 0, 0, false},
    {"NextAlarm", ZUMF_SLOT_NEXT_ALARM, 0, true, -1, 0, 0, 0, false},
    {"FamilySearchSetup", ZUMF_SLOT_FAMILY_SEARCH_SETUP, 1, true, -1, 0, 0, 0, false},
    {"SkipFamily", ZUMF_SLOT_SKIP_FAMILY, 0, true, -1, 0, 0, 0, false},
    {"AutoOverDrive", ZUMF_SLOT_AUTO_OVER_DRIVE, 1, true, -1, 0, 0, 0, false},
    {"ReadPacket", ZUMF_SLOT_READ_PACKET, 2, true, -1, 0, kPacketReadMax, 0, false},
    {"WritePacket", ZUMF_SLOT_WRITE_PACKET, 2, true, 1, kPacketDataMax, 0, 0, true},
    {"BlockIO", ZUMF_SLOT_BLOCK_IO, 1, false, 0, kBlockMax, kBlockMax, 0, true},
    {"ExtendedReadPage", ZUMF_SLOT_EXTENDED_READ_PAGE, 2, true, -1, 0, kRawPageMax, 0, false},
    {"ProgramByte", ZUMF_SLOT_PROGRAM_BYTE, 5, true, -1, 0, 0, 1, true},
    {"ProgramBlock", ZUMF_SLOT_PROGRAM_BLOCK, 3, true, 0, kProgramBlockMax, 0, 1, true},
    {"BlockStream", ZUMF_SLOT_BLOCK_STREAM, 1, false, 0, kBlockMax, kBlockMax, 0, true},
};

// Kept out of kEntries, so neither lookup finds it: this call obtains the lease that the table's
// calls run under. Its data out is the lease id.
const RemoteEntry kSessionStart = {"ExtendedStartSession", ZUMF_SLOT_EXTENDED_START_SESSION, 1, false, -1, 0,
                                   kLeaseIdLength, 0, false};

void PutU8(std::string &out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void PutU16(std::string &out, uint16_t v) {
    PutU8(out, static_cast<uint8_t>(v));
    PutU8(out, static_cast<uint8_t>(v >> 8));
}
// Goes through unsigned so that the shifts work on the plain bit pattern: -2 is 0xFFFFFFFE and is
// written FE FF FF FF.
void PutI32(std::string &out, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8) PutU8(out, static_cast<uint8_t>(u >> shift));
}

// Reads fields off a body; every read fails once the body is short.
class Reader {
  public:
    // Keeps a reference, not a copy, so the body must outlive the Reader.
    explicit Reader(const std::string &body) : body_(body) {}
    bool U8(uint8_t *v) {
        if (at_ + 1 > body_.size()) return false;
        *v = static_cast<uint8_t>(body_[at_++]);
        return true;
    }
    // A failure halfway has already consumed a byte and leaves *v unset, so decoding cannot resume
    // after a false.
    bool U16(uint16_t *v) {
        uint8_t lo, hi;
        if (!U8(&lo) || !U8(&hi)) return false;
        *v = static_cast<uint16_t>(lo | (hi << 8));
        return true;
    }
    bool I32(int32_t *v) {
        uint32_t u = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            uint8_t b;
            if (!U8(&b)) return false;
            u |= static_cast<uint32_t>(b) << shift;
        }
        *v = static_cast<int32_t>(u);
        return true;
    }
    bool Bytes(uint8_t *out, size_t n) {
        // at_ never passes the body's size, so the subtraction cannot wrap, whereas at_ + n could
        // for a huge n.
        if (body_.size() - at_ < n) return false;
        std::memcpy(out, body_.data() + at_, n);
        at_ += n;
        return true;
    }
    bool AtEnd() const { return at_ == body_.size(); }

  private:
    const std::string &body_;
    size_t at_ = 0;
};

// Data must not exceed 65535 bytes, since the size is cut to 16 bits; ReadTail accepts at most
// kMaxData.
void PutTail(std::string &out, bool has_carry, const Carry &carry, const std::vector<uint8_t> &data) {
    PutU8(out, has_carry ? 1 : 0);
    if (has_carry) out.append(reinterpret_cast<const char *>(carry.data()), carry.size());
    PutU16(out, static_cast<uint16_t>(data.size()));
    out.append(reinterpret_cast<const char *>(data.data()), data.size());
}

// The comma operator in these returns stores the message and then yields false. On failure the
// outputs may be partly filled.
bool ReadTail(Reader &in, bool *has_carry, Carry *carry, std::vector<uint8_t> *data, std::string *error) {
    uint8_t flag;
    if (!in.U8(&flag) || flag > 1) return *error = "carry flag missing or not 0/1", false;
    *has_carry = flag == 1;
    if (*has_carry && !in.Bytes(carry->data(), carry->size())) return *error = "state carry cut short", false;
    uint16_t size;
    if (!in.U16(&size)) return *error = "data size missing", false;
    // Comes before the resize, so the size field of a short body cannot cause a larger allocation
    // than kMaxData.
    if (size > kMaxData) return *error = "data size above " + std::to_string(kMaxData), false;
    data->resize(size);
    if (size && !in.Bytes(data->data(), size)) return *error = "data cut short", false;
    // The tail is the last thing in a body, so leftover bytes mean that the two ends disagree
    // about the layout.
    if (!in.AtEnd()) return *error = "bytes after the end of the body", false;
    return true;
}

}  // namespace

const std::vector<RemoteEntry> &RemoteEntries() { return kEntries; }

// The match is exact, case included, and a name not in the table gives nullptr. The pointer refers
// to the constant table, so the caller does not own it.
const RemoteEntry *FindRemoteEntry(const std::string &name) {
    for (const RemoteEntry &e : kEntries)
        if (name == e.name) return &e;
    return nullptr;
}

// The driver uses this to get from a slot to the entry whose name goes into the request path.
const RemoteEntry *RemoteEntryOfSlot(int slot) {
    for (const RemoteEntry &e : kEntries)
        if (e.slot == slot) return &e;
    return nullptr;
}

const RemoteEntry &SessionStartEntry() { return kSessionStart; }

size_t DataInSize(const RemoteEntry &entry, const std::vector<int32_t> &arguments) {
    // An index past the arguments given counts as no data instead of reading out of range.
    if (entry.length_argument < 0 || entry.length_argument >= static_cast<int>(arguments.size())) return 0;
    const int32_t length = arguments[static_cast<size_t>(entry.length_argument)];
    // The length comes from the caller and may be negative: for WritePacket, -5 sends nothing, 30
    // sends 30 bytes and 2000 sends 1024.
    if (length <= 0) return 0;
    return static_cast<size_t>(length < entry.data_in_max ? length : entry.data_in_max);
}

// Does not consult the entry table, so the caller must already have matched arguments, carry and
// data to the entry; DecodeRequest rejects what does not fit.
std::string EncodeRequest(const CallRequest &request) {
    std::string out;
    PutU8(out, kProtocolVersion);
    PutU8(out, static_cast<uint8_t>(request.arguments.size()));
    for (int32_t a : request.arguments) PutI32(out, a);
    PutTail(out, request.has_carry, request.carry, request.data);
    return out;
}

std::string EncodeResult(const CallResult &result) {
    std::string out;
    PutU8(out, kProtocolVersion);
    PutI32(out, result.result);
    PutU8(out, static_cast<uint8_t>(result.outputs.size()));
    for (int32_t v : result.outputs) PutI32(out, v);
    PutTail(out, result.has_carry, result.carry, result.data);
    return out;
}

bool DecodeRequest(const RemoteEntry &entry, const std::string &body, CallRequest *request, std::string *error) {
    // The limit comes to 2 + 32 + 1 + 163 + 2 + 4096 = 4296 bytes and is tested before any field
    // is read.
    if (body.size() > kMaxBody) return *error = "body longer than " + std::to_string(kMaxBody) + " bytes", false;
    Reader in(body);
    uint8_t version, count;
    if (!in.U8(&version) || version != kProtocolVersion) return *error = "protocol version missing or not 1", false;
    if (!in.U8(&count) || count != entry.arguments)
        return *error = std::string(entry.name) + " takes " + std::to_string(entry.arguments) + " arguments", false;
    request->arguments.assign(count, 0);
    for (int32_t &a : request->arguments)
        if (!in.I32(&a)) return *error = "arguments cut short", false;
    if (!ReadTail(in, &request->has_carry, &request->carry, &request->data, error)) return false;
    if (request->has_carry != entry.carry)
        return *error = std::string(entry.name) + (entry.carry ? " needs" : " takes no") + " state carry", false;
    // Worked out from the arguments just decoded, by the rule the driver used to fill the data. A
    // WritePacket asking for 2000 must bring exactly 1024 bytes, and an entry without a length
    // argument must bring none.
    const size_t expected = DataInSize(entry, request->arguments);
    if (request->data.size() != expected)
        return *error = std::string(entry.name) + " with these arguments sends " + std::to_string(expected) +
                        " data bytes, not " + std::to_string(request->data.size()),
               false;
    return true;
}

// Knows nothing of the entry called, so it checks only the general limits; Driver::Call compares
// carry, data size and output count with the entry afterwards.
bool DecodeResult(const std::string &body, CallResult *result, std::string *error) {
    Reader in(body);
    uint8_t version, count;
    if (!in.U8(&version) || version != kProtocolVersion) return *error = "protocol version missing or not 1", false;
    if (!in.I32(&result->result)) return *error = "result missing", false;
    if (!in.U8(&count) || count > kMaxArguments) return *error = "output count missing or too large", false;
    result->outputs.assign(count, 0);
    for (int32_t &v : result->outputs)
        if (!in.I32(&v)) return *error = "outputs cut short", false;
    return ReadTail(in, &result->has_carry, &result->carry, &result->data, error);
}

bool ParsePortName(const std::string &text, int *type, int *number) {
    const size_t colon = text.find(':');
    // Each side of the first colon must have one or two characters. A second colon lands in the
    // number part and fails the digit test.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() || colon > 2 || text.size() - colon - 1 > 2)
        return false;
    auto digits = [](const std::string &s, int *v) {
        int n = 0;
        for (char c : s) {
            // The cast is needed because isdigit is undefined for negative values, which a plain
            // char above 127 can be.
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            n = n * 10 + (c - '0');
        }
        *v = n;
        // The value is stored before the range test, so "16:0" fails with 16 already in *type;
        // callers must go by the return value.
        return n <= 15;
    };
    return digits(text.substr(0, colon), type) && digits(text.substr(colon + 1), number);
}

// The driver puts the accepted text into request paths, so length and alphabet are held strictly:
// even an uppercase digit fails.
bool IsLeaseId(const std::string &text) {
    if (text.size() != static_cast<size_t>(kLeaseIdLength)) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    return true;
}

}  // namespace skeinnet
