// SPDX-License-Identifier: MIT
// The JSON API, the event streams and the page as a part of `zumf serve`.
#pragma once

#include <chrono>
#include <functional>

#include "../session.h"
#include "serve_context.h"

namespace zumf_tool::serve {

// Runs work while the port is held for it by the session manager (waiting up to `wait` for other
// work on it); the tool's sessions opened meanwhile on this thread use that session. A port held
// elsewhere throws the port-busy Failure, a session that cannot start the library's result.
void WithServedPort(ServeContext &context, const Port &port, std::chrono::milliseconds wait,
                    const std::function<void()> &work);

ServeExtension ApiExtension();

}  // namespace zumf_tool::serve
