// SPDX-License-Identifier: MIT
// The one thing the network port driver needs of an HTTP client: a request on a kept-alive
// connection, answered or failed within the timeout. libcurl on Linux (curl_transport.cpp).
#pragma once

#include <memory>
#include <string>

namespace skeinnet {

struct TransportOptions {
    std::string token;    // sent as "Authorization: Bearer TOKEN" when not empty
    std::string ca_file;  // certificate to trust for https; empty: the system's store
    std::string pinned_key;  // "sha256//BASE64" of the server's public key; empty: any the CA vouches for
    // Asked with GET and without the token to have a new connection's certificate checked before
    // the token goes on it, where the client library cannot check before sending (WinHTTP).
    std::string hello_url;
    long timeout_ms = 2000;
};

struct TransportResponse {
    long status = 0;    // HTTP status; 0 when no answer came (error says why)
    std::string body;
    std::string error;
};

class HttpTransport {
  public:
    virtual ~HttpTransport() = default;
    // method is "POST" or "DELETE"; the body goes as application/octet-stream.
    virtual TransportResponse Send(const std::string &method, const std::string &url, const std::string &body) = 0;
};

// The platform's transport; one per session (each keeps its own connection).
std::unique_ptr<HttpTransport> MakeTransport(const TransportOptions &options);

}  // namespace skeinnet
