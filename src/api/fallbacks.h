// The library's own implementations of the optional driver entries. The loader puts them in the
// entry table where a driver lacks the entry; they have the driver entries' signatures.
#pragma once

#include "zumf32_driver.h"

namespace zumf::fallback {

// Search and selection (net/)
int16_t QXAPI First(int32_t handle, uint8_t *state);
int16_t QXAPI Next(int32_t handle, uint8_t *state);
int16_t QXAPI FirstAlarm(int32_t handle, uint8_t *state);
int16_t QXAPI NextAlarm(int32_t handle, uint8_t *state);
int16_t QXAPI Search(int32_t handle, uint8_t *state, int16_t reset_state, int16_t do_reset, int16_t command);
int16_t QXAPI FamilySearchSetup(int32_t handle, uint8_t *state, int16_t family);
int16_t QXAPI SkipFamily(int32_t handle, uint8_t *state);
int16_t QXAPI Access(int32_t handle, uint8_t *state);
int16_t QXAPI OverAccess(int32_t handle, uint8_t *state);
int16_t QXAPI StrongAccess(int32_t handle, uint8_t *state);
int16_t QXAPI StrongAlarmAccess(int32_t handle, uint8_t *state);
int16_t QXAPI AutoOverDrive(int32_t handle, uint8_t *state, int16_t mode);
int16_t QXAPI Rom(int32_t handle, uint8_t *state, int16_t *rom);
int16_t QXAPI BlockIO(int32_t handle, uint8_t *buffer, int16_t length);
int16_t QXAPI BlockStream(int32_t handle, uint8_t *buffer, int16_t length);

// Page transport (transport/)
int16_t QXAPI ReadPacket(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer, int16_t capacity);
int16_t QXAPI WritePacket(int32_t handle, uint8_t *state, int16_t page, uint8_t *data, int16_t length);
int16_t QXAPI ExtendedReadPage(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer,
                               int16_t status_memory);
int16_t QXAPI ProgramByte(int32_t handle, uint8_t *state, int16_t data, int16_t address, int16_t status_memory,
                          int16_t *bits_per_pulse, int16_t accept_cleared);
int16_t QXAPI ProgramBlock(int32_t handle, uint8_t *state, uint8_t *data, int16_t length, int16_t address,
                           int16_t *bits_per_pulse);

}  // namespace zumf::fallback
