// SPDX-License-Identifier: MIT
// A watch's rounds on a port of `zumf serve`: each search takes the port through the server's
// session manager, as an API request does, and a search the port is busy for is skipped.
#pragma once

#include <chrono>

#include "../serve/serve_context.h"
#include "watch_engine.h"

namespace zumf_tool::watch {

// wait: how long a search waits for other work on the port before the round is skipped.
RoundTaker SearchServedPort(serve::ServeContext &context, const Port &port, const WatchOptions &options,
                            std::chrono::milliseconds wait);

}  // namespace zumf_tool::watch
