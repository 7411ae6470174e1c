// SPDX-License-Identifier: MIT
#include "net_config.h"

#include <cstring>
#include <fstream>

#include "net_protocol.h"
#include "platform/platform.h"

namespace skeinnet {

namespace {

// Reads one port's settings out of the registry and checks them before a session is opened.
// ReadPortConfig fetches the values as text, closes the key and then parses: the timeout first,
// next the URL, which it splits into a server part and a port name. ReadToken is a separate step
// that the driver runs afterwards with the token_file found here. Failures come back as false with
// a message in *error.
const char kNetworkKey[] = "Software\\Quentrel\\Zemble ORNA\\3.00\\Network";
constexpr uint32_t kValueLimit = 1023;
constexpr long kMinTimeoutMs = 50;
constexpr long kMaxTimeoutMs = 600000;

// Yields an empty string both for an absent value and for one that is not a string, so callers
// cannot tell these from an empty value.
std::string ReadText(zumf::platform::RegistryKey key, const std::string &name) {
    uint8_t data[kValueLimit + 1] = {};
    uint32_t size = kValueLimit;
    uint32_t type = 0;
    if (!zumf::platform::QueryRegistryValue(key, name.c_str(), &type, data, &size) || type != zumf::platform::kRegSz)
        return "";
    // The stored size may count a terminating zero, so the text ends at the first zero or at size,
    // whichever comes first.
    return std::string(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
}

}  // namespace

bool ReadPortConfig(int port_number, PortConfig *config, std::string *error) {
    const std::string name = "Port" + std::to_string(port_number);
    zumf::platform::RegistryKey key = nullptr;
    if (!zumf::platform::OpenRegistryKey(kNetworkKey, &key)) {
        *error = std::string("no registry key ") + kNetworkKey + " (it names the server of each port: " + name + ")";
        return false;
    }
    config->url = ReadText(key, name);
    config->token_file = ReadText(key, "TokenFile");
    config->ca_file = ReadText(key, "CAFile");
    config->pinned_key = ReadText(key, "PinnedKey");
    const std::string timeout = ReadText(key, "Timeout");
    zumf::platform::CloseRegistryKey(key);
    if (config->url.empty()) {
        *error = "no " + name + " value under " + kNetworkKey;
        return false;
    }
    if (!timeout.empty()) {
        char *end = nullptr;
        const long ms = std::strtol(timeout.c_str(), &end, 10);
        // strtol stops at the first character it cannot use, so "2000ms" leaves end on the m and
        // is rejected.
        if (*end != '\0' || ms < kMinTimeoutMs || ms > kMaxTimeoutMs) {
            *error = "Timeout \"" + timeout + "\" is not a time from 50 to 600000 milliseconds";
            return false;
        }
        config->timeout_ms = ms;
    }
    const std::string &url = config->url;
    const size_t scheme = url.find("://");
    const std::string protocol = scheme == std::string::npos ? "" : url.substr(0, scheme);
    // The search starts behind "://" so that its own slashes are not found. With http, the host
    // part "box:8080" and then "/1:2", the mark is at 4, the host begins at 7 and the slash is at
    // 15; a slash at 7 would mean an empty host.
    const size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    int type = 0, number = 0;
    if ((protocol != "http" && protocol != "https") || slash == std::string::npos || slash == scheme + 3 ||
        !ParsePortName(url.substr(slash + 1), &type, &number)) {
        *error = name + " \"" + url + "\" is not http://HOST:PORT/T:N or https://HOST:PORT/T:N";
        return false;
    }
    config->server = url.substr(0, slash);
    // Rebuilt from the parsed numbers, so "01:2" goes into request paths as "1:2".
    config->port_name = std::to_string(type) + ":" + std::to_string(number);
    return true;
}

bool ReadToken(const std::string &path, std::string *token, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    // getline also fails on an empty file, which is therefore reported as unreadable; a blank
    // first line gets past here and is caught below.
    if (!in || !std::getline(in, *token)) {
        *error = "TokenFile " + path + ": cannot be read";
        return false;
    }
    while (!token->empty() && (token->back() == '\r' || token->back() == ' ' || token->back() == '\t')) token->pop_back();
    if (token->empty()) {
        *error = "TokenFile " + path + ": its first line holds no token";
        return false;
    }
    return true;
}

}  // namespace skeinnet
