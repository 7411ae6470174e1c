// SPDX-License-Identifier: MIT
// Fuzz target: the request parser of `zumf serve` for the network port driver's calls. Byte 0
// picks the entry (every forwarded entry and the session start), the rest is the request body.
// A body that decodes must have the entry's shape and encode back to the same bytes; every result
// body that decodes must encode back too. The path parts (port name, lease id) are parsed from
// the same bytes as text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net_protocol.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const auto &entries = skeinnet::RemoteEntries();
    const size_t pick = data[0] % (entries.size() + 1);
    const skeinnet::RemoteEntry &entry = pick < entries.size() ? entries[pick] : skeinnet::SessionStartEntry();
    const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);

    skeinnet::CallRequest request;
    std::string error;
    if (skeinnet::DecodeRequest(entry, body, &request, &error)) {
        Check(static_cast<int>(request.arguments.size()) == entry.arguments);
        Check(request.has_carry == entry.carry);
        Check(request.data.size() == skeinnet::DataInSize(entry, request.arguments));
        Check(request.data.size() <= static_cast<size_t>(entry.data_in_max));
        Check(skeinnet::EncodeRequest(request) == body);
    } else {
        Check(!error.empty());
    }

    skeinnet::CallResult result;
    if (skeinnet::DecodeResult(body, &result, &error)) Check(skeinnet::EncodeResult(result) == body);

    int type = -1, number = -1;
    if (skeinnet::ParsePortName(body, &type, &number)) Check(type >= 0 && type <= 15 && number >= 0 && number <= 15);
    if (skeinnet::IsLeaseId(body)) Check(body.size() == static_cast<size_t>(skeinnet::kLeaseIdLength));
    return 0;
}
