// SPDX-License-Identifier: MIT
// The start every network-layer operation shares: the port slot, the session and, for bus
// traffic, the port.
#pragma once

#include <cstdint>

namespace zumf {

enum class PortCheck {
    kSession,         // slot and session: state only
    kSessionAndPort,  // and the port ready for bus traffic
};

struct PortAccess {
    uint8_t *slot = nullptr;
    int16_t result = 0;  // 1, -200 (no slot or an invalid session) or -1 (port not ready)
    bool ok() const { return result == 1; }
};

PortAccess AdmitPort(int32_t handle, uint8_t *state, PortCheck check);

}  // namespace zumf
