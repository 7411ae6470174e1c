// SPDX-License-Identifier: MIT
#include "net/bus_helpers.h"

#include "api/bus_speed.h"
#include "zumf32.h"

namespace zumf {

// Bridges the network layer to speed and RomCode calls: the speed is written only after overdrive
// is read back, and QXRom's 16-bit entries are narrowed to bytes only on success.
void ReturnToNormalSpeed(int32_t handle) {
    if (ReadBusSpeed(handle) == kSpeedOverdrive) SetBusSpeed(handle, kSpeedNormal);
}

int16_t ReadCurrentRom(int32_t handle, uint8_t *state, uint8_t *rom) {
    int16_t entries[ZUMF_ROM_SIZE] = {};  // entry 0 = 0 asks QXRom to read
    const int16_t r = QXRom(handle, state, entries);
    if (r != 1) return r;
    for (int i = 0; i < ZUMF_ROM_SIZE; ++i) rom[i] = static_cast<uint8_t>(entries[i]);
    return r;
}

}  // namespace zumf
