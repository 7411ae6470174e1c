// SPDX-License-Identifier: MIT
// Small steps the network layer's operations share. They reach the bus and the current device
// only through the exported functions, so a driver's own entries are used where it has them.
#pragma once

#include <cstdint>

namespace zumf {

// Reads the bus speed and, when it is overdrive, sets normal speed. Results are not used.
void ReturnToNormalSpeed(int32_t handle);

// Reads the current RomCode with QXRom in read mode into rom (8 bytes, left as it was when the
// read fails); returns QXRom's result.
int16_t ReadCurrentRom(int32_t handle, uint8_t *state, uint8_t *rom);

}  // namespace zumf
