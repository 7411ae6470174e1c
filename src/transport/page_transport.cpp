#include "transport/page_transport.h"

#include "zumf32.h"

namespace zumf::transport {

int16_t OpenTransport(int32_t handle, uint8_t *state, uint8_t **slot_bytes) {
    *slot_bytes = FindPortSlot(handle, state);
    if (!*slot_bytes || QXValidSession(handle) != 1) return ZUMF_SESSION_INVALID;
    if (QXPortSetup(handle) != 1) return ZUMF_TP_PORT_NOT_READY;
    return 1;
}

int16_t ReadCurrentRom(int32_t handle, uint8_t *state, uint8_t *rom) {
    int16_t entries[ZUMF_ROM_SIZE] = {};  // entry 0 = 0 asks QXRom to read
    const int16_t r = QXRom(handle, state, entries);
    if (r != 1) return r;
    for (int i = 0; i < ZUMF_ROM_SIZE; ++i) rom[i] = static_cast<uint8_t>(entries[i]);
    return r;
}

}  // namespace zumf::transport
