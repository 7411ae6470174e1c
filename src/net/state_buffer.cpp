// SPDX-License-Identifier: MIT
#include "net/state_buffer.h"

#include "api/dispatch.h"
#include "api/fallbacks.h"
#include "net/admission.h"
#include "net/bus_helpers.h"
#include "zumf32.h"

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
    const uint8_t type = static_cast<uint8_t>(PortTypeOfHandle(handle));
    const uint8_t number = static_cast<uint8_t>(PortNumberOfHandle(handle));
    uint8_t *pairs = state + state::kPortDirectory;
    for (int i = 0; i < state::kPortPairs; ++i)
        if (pairs[2 * i] == type && pairs[2 * i + 1] == number) return SlotAt(state, i);
    // Claims a free pair only after the whole directory has been searched, so a port cannot end up
    // with two slots. A pair stays claimed until the buffer is initialised again.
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

namespace fallback {

int16_t QXAPI Rom(int32_t handle, uint8_t *state, int16_t *rom) {
    const PortAccess access = AdmitPort(handle, state, PortCheck::kSession);
    if (!access.ok()) return access.result;
    uint8_t *slot = access.slot;
    if (!rom) return ZUMF_NET_NOT_AVAILABLE;
    uint8_t *current = slot + slot::kRomCode;
    // A first element of 0 asks for a read, so family 0 cannot be set through this call.
    if (rom[0] == 0) {
        for (int i = 0; i < ZUMF_ROM_SIZE; ++i) rom[i] = current[i];
        return ZUMF_OK;
    }
    if (slot[slot::kAutoOverdrive]) ReturnToNormalSpeed(handle);
    slot[slot::kListIndex] = 0;
    // A pending program job belongs to one device; selecting another one ends it.
    uint8_t *job_flag = state + state::kProgramJobFlag;
    if (*job_flag == 1) {
        const uint8_t *job_rom = state + state::kProgramJobArea;
        for (int i = 0; i < ZUMF_ROM_SIZE; ++i) {
            // Compares the low byte, the same part of each element that is stored below.
            if (job_rom[i] != static_cast<uint8_t>(rom[i])) {
                *job_flag = 0;
                break;
            }
        }
    }
    for (int i = 0; i < ZUMF_ROM_SIZE; ++i) current[i] = static_cast<uint8_t>(rom[i]);
    return ZUMF_OK;
}

}  // namespace fallback

}  // namespace zumf
