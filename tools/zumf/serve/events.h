// SPDX-License-Identifier: MIT
// GET /api/v1/ports/T:N/events: arrivals, departures and alarms as Server-Sent Events, each the
// JSON object `zumf watch --json` prints. A port is watched only while a stream is open on it.
#pragma once

#include <vector>

#include "../session.h"
#include "serve_context.h"

namespace zumf_tool::serve {

void RegisterEventStreams(ServeContext &context, const std::vector<Port> &ports);

}  // namespace zumf_tool::serve
