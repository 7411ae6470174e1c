// SPDX-License-Identifier: MIT
#include "state_carry.h"

#include <cstring>

#include "net/state_buffer.h"

namespace skeinnet {

namespace state = zumf::state;

bool TakeCarry(int32_t handle, uint8_t *buffer, Carry *out) {
    uint8_t *slot = zumf::FindPortSlot(handle, buffer);
    // Tested before the buffer is read or *out is touched, so a failed call leaves the old carry
    // as it was.
    if (!slot) return false;
    // Clears what an earlier call left, so the RomCode bytes travel as zeros when the flag is not
    // 1.
    out->fill(0);
    (*out)[carry::kJobFlag] = buffer[state::kProgramJobFlag];
    if (buffer[state::kProgramJobFlag] == 1)
        std::memcpy(out->data() + carry::kJobRom, buffer + state::kProgramJobArea, carry::kJobRomSize);
    std::memcpy(out->data() + carry::kSlot, slot, carry::kSlotSize);
    return true;
}

bool PutCarry(int32_t handle, uint8_t *buffer, const Carry &in, bool with_job_rom) {
    uint8_t *slot = zumf::FindPortSlot(handle, buffer);
    if (!slot) return false;
    buffer[state::kProgramJobFlag] = in[carry::kJobFlag];
    // Depends on with_job_rom alone, not the flag: a carry taken with flag 0 writes zeros over the
    // job's RomCode.
    if (with_job_rom) std::memcpy(buffer + state::kProgramJobArea, in.data() + carry::kJobRom, carry::kJobRomSize);
    std::memcpy(slot, in.data() + carry::kSlot, carry::kSlotSize);
    return true;
}

static_assert(carry::kSlotSize == state::kSlotSize, "the carried slot is a whole port slot");

}  // namespace skeinnet
