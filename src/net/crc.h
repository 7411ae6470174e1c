// SPDX-License-Identifier: MIT
// CRC8 (reflected 0x8C) and CRC16 (reflected 0xA001) and the per-slot running steps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zumf {

uint8_t Crc8Byte(uint8_t crc, uint8_t byte);
uint16_t Crc16Byte(uint16_t crc, uint8_t byte);
uint8_t Crc8(const uint8_t *data, size_t length, uint8_t seed = 0);
uint16_t Crc16(const uint8_t *data, size_t length, uint16_t seed = 0);

// A CRC16 run over the bytes and the two complemented CRC bytes of a valid block ends here.
constexpr uint16_t kCrc16Residue = 0xB001;

// Steps over the handle's port slot accumulators; 0 when no slot is found.
uint8_t Crc8Step(int32_t handle, uint8_t *state, uint8_t byte);
uint16_t Crc16Step(int32_t handle, uint8_t *state, int value);

}  // namespace zumf
