// The selection step every memory command of the transport layer begins with.
#pragma once

#include <cstdint>

namespace zumf {

// Puts the selection prefix into buffer (0x55 and the RomCode, 9 bytes) unless automatic
// overdrive selects the device first with QXAccess. Returns the number of bytes placed (0 or 9),
// or -4 when QXAccess failed.
int CommandPreamble(int32_t handle, uint8_t *state, const uint8_t *family_record, uint8_t *buffer);

// Sends a built command: QXBlockIO when it begins with Match ROM (0x55), else QXBlockStream.
int16_t ExchangeCommand(int32_t handle, uint8_t *buffer, int length);

}  // namespace zumf
