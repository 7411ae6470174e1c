// SPDX-License-Identifier: MIT
#include "transport/command_preamble.h"

#include "api/bus_speed.h"
#include "net/bus_helpers.h"
#include "net/family_table.h"
#include "net/state_buffer.h"
#include "transport/page_transport.h"
#include "zumf32.h"

namespace zumf {

// Selects the device for a memory command, either through QXAccess or with a Match ROM prefix in
// buffer. Callers append their command at the returned offset and pass the same value to
// ExchangeCommand, which picks the bus call from it. Zero means already selected, so only a
// negative result is a failure.
int CommandPreamble(int32_t handle, uint8_t *state, const uint8_t *family_record, uint8_t *buffer) {
    uint8_t *slot_bytes = FindPortSlot(handle, state);
    if (!slot_bytes) return ZUMF_TP_FAILED;
    if (slot_bytes[slot::kAutoOverdrive] != 0 && ReadBusSpeed(handle) == kSpeedNormal &&
        family_record[family::kOverdrive] != 0) {
        // QXAccess selects the device (at overdrive when it can); the command follows without reset.
        return QXAccess(handle, state) == 1 ? 0 : ZUMF_TP_FAILED;
    }
    // A bus no longer at normal speed also comes here, even with automatic overdrive on.
    uint8_t rom[ZUMF_ROM_SIZE];
    if (ReadCurrentRom(handle, state, rom) != 1) return ZUMF_TP_FAILED;
    buffer[0] = kMatchRom;
    for (int i = 0; i < ZUMF_ROM_SIZE; ++i) buffer[1 + i] = rom[i];
    return kMatchRomPrefixSize;
}

int16_t ExchangeCommand(int32_t handle, uint8_t *buffer, int length, int prefix_length) {
    // The block calls take a 16-bit count, so length must not exceed 32767.
    const int16_t n = static_cast<int16_t>(length);
    return prefix_length == kMatchRomPrefixSize ? QXBlockIO(handle, buffer, n) : QXBlockStream(handle, buffer, n);
}

}  // namespace zumf
