// SPDX-License-Identifier: MIT
// The selection step every memory command of the transport layer begins with, and the exchange
// of a built command with the device.
#pragma once

#include <cstdint>

#include "net/rom_commands.h"

namespace zumf {

// Match ROM and the 8 RomCode bytes.
constexpr int kMatchRomPrefixSize = 9;

// Puts the selection prefix into buffer (Match ROM and the RomCode, kMatchRomPrefixSize bytes)
// unless automatic overdrive selects the device first with QXAccess. Returns the number of bytes
// placed (0 or kMatchRomPrefixSize), or -4 when the selection failed.
int CommandPreamble(int32_t handle, uint8_t *state, const uint8_t *family_record, uint8_t *buffer);

// Sends a built command and stores the bytes sampled in its place. A command that carries the
// Match ROM prefix (prefix_length == kMatchRomPrefixSize) goes out with QXBlockIO, which resets
// the bus first; any other (device already selected, or the device's read or programming
// sequence going on) with QXBlockStream. The prefix decides, not the first byte's value: a
// command or data byte of 0x55 after an overdrive selection must not be sent behind a reset.
int16_t ExchangeCommand(int32_t handle, uint8_t *buffer, int length, int prefix_length);

}  // namespace zumf
