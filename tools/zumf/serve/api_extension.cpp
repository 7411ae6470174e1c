// SPDX-License-Identifier: MIT
// The JSON API, its event streams and the page, as a part of `zumf serve`: API requests take their
// port through the server's session manager, for their own duration.
#include "api_extension.h"

#include <httplib.h>

#include <exception>
#include <string>

#include "api.h"
#include "events.h"
#include "serve_security.h"
#include "web.h"

namespace zumf_tool::serve {

namespace {

// How long a request waits for other work on its port (another request, a search of the event
// streams) before it is told the port is busy. A remote lease makes it busy at once.
constexpr std::chrono::milliseconds kPortWait{3000};
const std::string kApiPrefix = "/api/";

Port ToolPort(const ServedPort &served) {
    Port port;
    port.type = served.type;
    port.number = served.number;
    return port;
}

// An API request refused before it reached a route (no token, no such route, a body too large)
// gets the error document the routes give, in place of the server's plain text.
void JsonErrorBody(const httplib::Request &req, httplib::Response &res) {
    if (req.path.compare(0, kApiPrefix.size(), kApiPrefix) != 0) return;
    if (res.get_header_value("Content-Type").compare(0, 16, "application/json") == 0) return;
    std::string message;
    switch (res.status) {
        case 401: message = "missing or wrong bearer token (Authorization: Bearer TOKEN)"; break;
        case 404: message = "no such request: " + req.method + " " + req.path; break;
        case 400: message = "malformed request (a POST or PUT without Content-Length?)"; break;
        case 413: message = "the request body is larger than the server takes"; break;
        default: message = "request refused (HTTP " + std::to_string(res.status) + ")"; break;
    }
    Output out(true);
    res.set_content(out.FailureDocument(Failure(kExitFailed, message)).dump(2) + "\n", "application/json");
}

}  // namespace

void WithServedPort(ServeContext &context, const Port &port, std::chrono::milliseconds wait,
                    const std::function<void()> &work) {
    ServedPort served;
    served.type = port.type;
    served.number = port.number;
    std::exception_ptr failure;
    int32_t started = 0;
    const PortUse use = context.ports().WithPort(
        served, wait,
        [&](int32_t handle, uint8_t *state) {
            // The manager ends its session after work returns: nothing may leave it by a throw.
            try {
                const BorrowedSession borrowed(port, handle, state);
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        },
        &started);
    if (failure) std::rethrow_exception(failure);
    switch (use) {
        case PortUse::kDone: return;
        case PortUse::kBusy:
            throw PortBusyFailure(port, context.ports().Leased(served)
                                            ? "port busy (a remote session holds it)"
                                            : "port busy (another request or another program holds it)");
        case PortUse::kUnknown: throw Failure(kExitFailed, "port " + PortText(port) + " is not served here");
        case PortUse::kFailed: break;
    }
    throw Failure::Result(started, ZUMF_LAYER_NET, "QXExtendedStartSession", "port " + PortText(port));
}

ServeExtension ApiExtension() {
    ServeExtension extension;
    extension.start = [](ServeContext &context) {
        ApiHost host;
        for (const ServedPort &served : context.options().ports) host.ports.push_back(ToolPort(served));
        host.read_only = context.read_only();
        // Without a token only loopback is served, and a browser must name it by a loopback name.
        if (context.options().token_file.empty()) host.browser_host = IsLoopback;
        host.with_port = [&context](const Port &port, const std::function<void()> &work) {
            WithServedPort(context, port, kPortWait, work);
        };
        RegisterApiRoutes(context.http(), host);
        RegisterEventStreams(context, host.ports);
        // The page's files hold nothing secret; the browser asks for them without the token.
        for (const std::string &path : RegisterWebPage(context.http())) context.AllowPathWithoutToken(path);
        context.http().set_error_handler(JsonErrorBody);
    };
    return extension;
}

}  // namespace zumf_tool::serve
