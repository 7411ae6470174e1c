#include "transport/page_transport.h"

#include "zumf32.h"

namespace zumf::transport {

int16_t OpenTransport(int32_t handle, uint8_t *state, uint8_t **slot_bytes) {
    *slot_bytes = FindPortSlot(handle, state);
    if (!*slot_bytes || QXValidSession(handle) != 1) return ZUMF_SESSION_INVALID;
    if (QXPortSetup(handle) != 1) return ZUMF_TP_PORT_NOT_READY;
    return 1;
}

}  // namespace zumf::transport
