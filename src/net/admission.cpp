// SPDX-License-Identifier: MIT
#include "net/admission.h"

#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf {

// Admits a call by taking the port slot first, then the session, and running QXPortSetup only when
// asked; slot may be set even on failure, so result decides.
PortAccess AdmitPort(int32_t handle, uint8_t *state, PortCheck check) {
    PortAccess access;
    access.slot = FindPortSlot(handle, state);
    if (!access.slot || QXValidSession(handle) != 1) {
        access.result = ZUMF_SESSION_INVALID;
    } else if (check == PortCheck::kSessionAndPort && QXPortSetup(handle) != 1) {
        access.result = ZUMF_NET_PORT_NOT_READY;
    } else {
        access.result = ZUMF_OK;
    }
    return access;
}

}  // namespace zumf
