// SPDX-License-Identifier: MIT
// The JSON API, its event streams and the page, as a part of `zumf serve`: API requests take their
// port through the server's session manager, for their own duration.
#include "api_extension.h"

#include <exception>

#include "api.h"
#include "events.h"
#include "web.h"

namespace zumf_tool::serve {

namespace {

// How long a request waits for other work on its port (another request, a search of the event
// streams) before it is told the port is busy. A remote lease makes it busy at once.
constexpr std::chrono::milliseconds kPortWait{3000};

Port ToolPort(const ServedPort &served) {
    Port port;
    port.type = served.type;
    port.number = served.number;
    return port;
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
        host.with_port = [&context](const Port &port, const std::function<void()> &work) {
            WithServedPort(context, port, kPortWait, work);
        };
        RegisterApiRoutes(context.http(), host);
        RegisterEventStreams(context, host.ports);
        RegisterWebPage(context.http());
        // The page's files hold nothing secret; the browser asks for them without the token.
        for (const char *path : kPublicPagePaths) context.AllowWithoutToken(path);
    };
    return extension;
}

}  // namespace zumf_tool::serve
