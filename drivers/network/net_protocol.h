// SPDX-License-Identifier: MIT
// The protocol between the network port driver and `zumf serve` (doc/network.md): one HTTP
// request per driver call, with a small binary body each way. Standard library only; the driver,
// the server and the fuzz target of the server's request parser share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace skeinnet {

constexpr uint8_t kProtocolVersion = 1;
constexpr char kPathPrefix[] = "/skein/v1";
// Answered without a token and touching nothing: a client can have a new connection's
// certificate checked before it sends the token on it.
constexpr char kHelloPath[] = "/hello";
constexpr char kHelloAnswer[] = "skein/v1\n";
constexpr char kLeaseHeaderValue[] = "application/x-skein-call";  // Content-Type of every body

// What a fallback keeps in the caller's state buffer travels with its call and comes back: the
// program-job flag (byte 0), the job's RomCode (first 8 bytes of the job area, read while the
// flag is 1) and the port slot of the call's port.
namespace carry {
constexpr int kJobFlag = 0;
constexpr int kJobRom = 1;
constexpr int kJobRomSize = 8;
constexpr int kSlot = 9;
constexpr int kSlotSize = 154;
constexpr int kSize = kSlot + kSlotSize;
}  // namespace carry
using Carry = std::array<uint8_t, carry::kSize>;

constexpr int kMaxArguments = 8;
constexpr size_t kMaxData = 4096;
// Version, counts, arguments, carry and data of the largest call, with room to spare.
constexpr size_t kMaxBody = 1 + 1 + 4 * kMaxArguments + 1 + carry::kSize + 2 + kMaxData;
constexpr int kLeaseIdLength = 32;  // hex digits

// One driver entry the server runs for the client. `length_argument` names the argument that
// gives the size of the data sent with the call (-1: none); that size is the argument clamped to
// 0 ... data_in_max. The result carries `outputs` values and at most data_out_max bytes.
struct RemoteEntry {
    const char *name;  // the entry's name without "QX"
    int slot;          // its slot in the driver entry table
    int arguments;
    bool carry;
    int length_argument;
    int data_in_max;
    int data_out_max;
    int outputs;
    bool changes_devices;  // refused by a read-only server
};

// Every entry the driver forwards, in slot order.
const std::vector<RemoteEntry> &RemoteEntries();
const RemoteEntry *FindRemoteEntry(const std::string &name);
const RemoteEntry *RemoteEntryOfSlot(int slot);

// The size of the data a call sends for the given arguments.
size_t DataInSize(const RemoteEntry &entry, const std::vector<int32_t> &arguments);

struct CallRequest {
    std::vector<int32_t> arguments;
    bool has_carry = false;
    Carry carry{};
    std::vector<uint8_t> data;
};

struct CallResult {
    int32_t result = 0;
    std::vector<int32_t> outputs;
    bool has_carry = false;
    Carry carry{};
    std::vector<uint8_t> data;
};

// Bodies, little-endian:
//   request: u8 version | u8 n | i32 argument x n | u8 carry? | carry (163) if 1 | u16 size | data
//   result:  u8 version | i32 result | u8 n | i32 output x n | u8 carry? | carry if 1 | u16 size | data
std::string EncodeRequest(const CallRequest &request);
std::string EncodeResult(const CallResult &result);

// Decodes a request body for the entry and checks it against the entry's shape: version, counts,
// carry, data size, nothing after the end. On failure *error says what is wrong.
bool DecodeRequest(const RemoteEntry &entry, const std::string &body, CallRequest *request, std::string *error);
// Decodes a result body; expect_carry and data_max come from the entry called.
bool DecodeResult(const std::string &body, CallResult *result, std::string *error);

// Session start: POST {prefix}/ports/T:N/lease, body a request with one argument, the session
// options word. The result's value is QXExtendedStartSession's answer on the server's port and
// its data the lease id.
const RemoteEntry &SessionStartEntry();

// "T:N" with 0-15 each; false otherwise.
bool ParsePortName(const std::string &text, int *type, int *number);
// A lease id as the server makes it: kLeaseIdLength lowercase hex digits.
bool IsLeaseId(const std::string &text);

}  // namespace skeinnet
