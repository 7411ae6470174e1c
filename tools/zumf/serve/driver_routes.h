// SPDX-License-Identifier: MIT
// The network port driver's protocol on `zumf serve` (doc/network.md), under /skein/v1/.
#pragma once

#include <string>

#include "net_protocol.h"
#include "port_sessions.h"
#include "serve_context.h"

namespace zumf_tool::serve {

// Adds the lease and call routes.
void RegisterDriverRoutes(ServeContext &context, PortSessionManager &sessions);

// Runs one decoded call on the lease's local session and state buffer: the carried state goes in
// before the call and comes back with its result.
skeinnet::CallResult RunDriverCall(const skeinnet::RemoteEntry &entry, const skeinnet::CallRequest &request,
                                   int32_t handle, uint8_t *state);

}  // namespace zumf_tool::serve
