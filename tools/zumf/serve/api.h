// SPDX-License-Identifier: MIT
// The JSON API of `zumf serve` under /api/v1/: one request per operation, with the result and
// error documents of `zumf --json`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "../session.h"

namespace httplib {
class Server;
}

namespace zumf_tool {

// What the API needs of the daemon that serves it.
struct ApiHost {
    std::vector<Port> ports;
    bool read_only = false;
    // When set, a browser's write must name a server this says yes to in its Host header: without
    // a token, a name of another site that resolves to this machine (DNS rebinding) would
    // otherwise make that site's page look like this server's own.
    std::function<bool(const std::string &host)> browser_host;
    // Runs body while the port is this request's: no remote lease holds it, and no other library
    // call of the process runs meanwhile. A port held elsewhere throws the port-busy Failure.
    std::function<void(const Port &, const std::function<void()> &)> with_port;
};

void RegisterApiRoutes(httplib::Server &server, const ApiHost &host);

// The HTTP status that tells a client what went wrong (404 no device or file, 409 port busy or
// name taken, 413 too large, 507 device full, 400 bad request, 403 refused, 500 otherwise).
int HttpStatusOf(const Failure &failure);

}  // namespace zumf_tool
