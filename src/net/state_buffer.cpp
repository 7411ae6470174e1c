// SPDX-License-Identifier: MIT
// The state buffer's slot lookup: standard library only, so the library and the port drivers that
// run search or selection steps themselves share it (zumf32_state_buffer).
#include "net/state_buffer.h"

namespace zumf {

namespace {

// Gives each port its own slot inside a buffer that the caller owns, and reads or sets the current
// RomCode there. FindPortSlot prepares a buffer without the magic word, then matches the handle's
// port type and number against the pair directory; the index of the pair is the index of the slot.
// Rom works on the slot it gets from admission and also watches over the program job, which is
// shared by all ports of the buffer.
constexpr uint8_t kFreePairByte = 0xFF;

bool IsInitialised(const uint8_t *state) {
    const uint16_t magic = static_cast<uint16_t>(state[state::kMagic] | (state[state::kMagic + 1] << 8));
    return magic == state::kMagicValue;
}

// Clears everything before the program job area and frees every pair; the job area is kept.
void Initialise(uint8_t *state) {
    // Covers the header and all slots: 35 + 16 * 154 = 2499 bytes. It has to come first, since the
    // directory and the magic word lie inside this range. The job flag at byte 0 is cleared with
    // it.
    std::memset(state, 0, state::kInitialisedSize);
    std::memset(state + state::kPortDirectory, kFreePairByte, 2 * state::kPortPairs);
    state[state::kMagic] = static_cast<uint8_t>(state::kMagicValue & 0xFF);
    state[state::kMagic + 1] = static_cast<uint8_t>(state::kMagicValue >> 8);
}

uint8_t *SlotAt(uint8_t *state, int index) { return state + state::kSlots + state::kSlotSize * index; }

}  // namespace

uint8_t *FindPortSlot(int32_t handle, uint8_t *state) {
    if (!state) return nullptr;
    if (!IsInitialised(state)) Initialise(state);
    const uint8_t type = static_cast<uint8_t>((handle >> 4) & 0x0F);  // bits 4-7 of the handle
    const uint8_t number = static_cast<uint8_t>(handle & 0x0F);       // bits 0-3
    uint8_t *pairs = state + state::kPortDirectory;
    for (int i = 0; i < state::kPortPairs; ++i)
        if (pairs[2 * i] == type && pairs[2 * i + 1] == number) return SlotAt(state, i);
    for (int i = 0; i < state::kPortPairs; ++i) {
        if (pairs[2 * i] == kFreePairByte && pairs[2 * i + 1] == kFreePairByte) {
            pairs[2 * i] = type;
            pairs[2 * i + 1] = number;
            return SlotAt(state, i);
        }
    }
    return nullptr;
}

uint8_t *ProgramJobFlag(int32_t, uint8_t *state) { return state ? state + state::kProgramJobFlag : nullptr; }

uint8_t *ProgramJobArea(int32_t, uint8_t *state) { return state ? state + state::kProgramJobArea : nullptr; }

}  // namespace zumf
