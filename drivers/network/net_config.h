// SPDX-License-Identifier: MIT
// Where port number N of the network port driver is served: the registry key
// ...\3.00\Network, values PortN (the server and its port, "http://HOST:PORT/T:N"), TokenFile,
// CAFile, PinnedKey ("sha256//BASE64" of the server's public key) and Timeout (milliseconds,
// default 2000).
#pragma once

#include <string>

namespace skeinnet {

struct PortConfig {
    std::string url;        // the PortN value as written, for messages
    std::string server;     // "http://HOST:PORT"
    std::string port_name;  // "T:N" on the server
    std::string token_file, ca_file, pinned_key;
    long timeout_ms = 2000;
};

// false and *error when PortN is missing or malformed.
bool ReadPortConfig(int port_number, PortConfig *config, std::string *error);

// The first line of the token file; false and *error when it cannot be read or is empty.
bool ReadToken(const std::string &path, std::string *token, std::string *error);

}  // namespace skeinnet
