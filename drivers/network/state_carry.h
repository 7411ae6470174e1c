// SPDX-License-Identifier: MIT
// The state a forwarded call carries, taken from and put back into a caller's state buffer.
#pragma once

#include <cstdint>

#include "net_protocol.h"

namespace skeinnet {

// Fills *out from the buffer's program-job flag, the job's RomCode (only while the flag is 1:
// otherwise the job area may not be there) and the handle's port slot, found or claimed as the
// library does. False when the buffer is null or has no slot for the port.
bool TakeCarry(int32_t handle, uint8_t *state, Carry *out);

// Puts the carried flag and port slot into the buffer; with_job_rom also the job's RomCode (for
// a full-size buffer the caller owns, as the server's). False as for TakeCarry.
bool PutCarry(int32_t handle, uint8_t *state, const Carry &in, bool with_job_rom);

}  // namespace skeinnet
