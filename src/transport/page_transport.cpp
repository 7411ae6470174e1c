// SPDX-License-Identifier: MIT
#include "transport/page_transport.h"

#include "net/admission.h"
#include "zumf32.h"

namespace zumf::transport {

// Turns port admission into transport codes. OpenTransport stores the slot from AdmitPort before
// translating the result, so the pointer is written on refusal too and callers must see 1 before
// they use it.
int16_t TransportResultOfAdmission(int16_t net_result) {
    switch (net_result) {
        case ZUMF_OK:
            return 1;
        case ZUMF_NET_PORT_NOT_READY:
            return ZUMF_TP_PORT_NOT_READY;
        default:
            return ZUMF_SESSION_INVALID;
    }
}

int16_t OpenTransport(int32_t handle, uint8_t *state, uint8_t **slot_bytes) {
    const PortAccess access = AdmitPort(handle, state, PortCheck::kSessionAndPort);
    *slot_bytes = access.slot;
    return TransportResultOfAdmission(access.result);
}

}  // namespace zumf::transport
