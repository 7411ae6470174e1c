#include "net/bus_helpers.h"

#include "zumf32.h"

namespace zumf {

void ReturnToNormalSpeed(int32_t handle) {
    if (QXSkeinCom(handle, 1, 0) == 1) QXSkeinCom(handle, 0, 0);
}

int16_t ReadCurrentRom(int32_t handle, uint8_t *state, uint8_t *rom) {
    int16_t entries[ZUMF_ROM_SIZE] = {0};
    const int16_t r = QXRom(handle, state, entries);
    for (int i = 0; i < ZUMF_ROM_SIZE; ++i) rom[i] = static_cast<uint8_t>(entries[i]);
    return r;
}

}  // namespace zumf
