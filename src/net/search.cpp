// SPDX-License-Identifier: MIT
// Device search: the binary-tree walk over the RomCodes of the devices on the bus, its fallbacks
// for the driver entries, the exported search starts and the search-state record.
#include "api/debug_log.h"
#include "api/dispatch.h"
#include "api/fallbacks.h"
#include "net/bus_helpers.h"
#include "net/admission.h"
#include "net/bits.h"
#include "net/crc.h"
#include "net/rom_commands.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf {

namespace {

// Finds the devices on a bus one per call by walking the tree of their RomCode bits. SearchRom
// makes a single pass and keeps its place in the port slot: the RomCode, the last conflict where
// it took the 0 branch, and a last-device flag. The fallback entries differ in how they prepare
// that state: First clears it, Next continues it, FamilySearchSetup and SkipFamily edit it. Normal
// and alarm searches share it, so mixing them on one port disturbs both walks.
constexpr int16_t kSearchCommand = kSearchRom;
constexpr int16_t kAlarmSearchCommand = kAlarmSearchRom;
constexpr int kRomBits = 64;
constexpr int kFamilyBits = 8;
constexpr int kSearchLogLevel = 2;

// Search bit k counts from 1: it is bit k - 1 of the RomCode.

void ClearSearchState(uint8_t *slot) {
    slot[slot::kLastDiscrepancy] = 0;
    slot[slot::kLastDevice] = 0;
    slot[slot::kLastFamilyDiscrepancy] = 0;
}

// Called once the state is settled, so a failed step shows zeros for its state and no RomCode,
// which may be only partly rewritten by then.
void LogSearchStep(int32_t handle, int16_t do_reset, int16_t command, const uint8_t *slot, int16_t result) {
    if (debug_log::Level() < kSearchLogLevel) return;
    debug_log::Write("__ZUMF32_%04X_Search>> reset %d, cmd %02X, ld %d, lf %d, last %d\n",
                     static_cast<unsigned>(handle), do_reset, static_cast<unsigned>(command & 0xFF),
                     slot[slot::kLastDiscrepancy], slot[slot::kLastFamilyDiscrepancy], slot[slot::kLastDevice]);
    if (result != ZUMF_OK) return;
    const uint8_t *rom = slot + slot::kRomCode;
    debug_log::Write("  found device: %02X %02X %02X %02X %02X %02X %02X %02X \n", rom[0], rom[1], rom[2], rom[3],
                     rom[4], rom[5], rom[6], rom[7]);
}

// One search step; the state it continues from and leaves behind is in the port slot.
int16_t SearchRom(int32_t handle, uint8_t *state, int16_t reset_state, int16_t do_reset, int16_t command) {
    const PortAccess access = AdmitPort(handle, state, PortCheck::kSessionAndPort);
    if (!access.ok()) return access.result;
    uint8_t *slot = access.slot;
    slot[slot::kCrc8Acc] = 0;
    slot[slot::kListIndex] = 0;
    // The old RomCode may stay: with a last discrepancy of 0, the pass never reads a stored bit
    // before overwriting it.
    if (reset_state) ClearSearchState(slot);

    uint8_t *rom = slot + slot::kRomCode;
    int16_t result = ZUMF_NONE;
    // After the last device the bus is left alone. The call returns ZUMF_NONE and clears the state
    // below, so a loop over Next ends there and a further call starts a new walk.
    if (slot[slot::kLastDevice] != 1) {
        if (do_reset) {
            const int16_t presence = QXTouchReset(handle);
            if (presence != 1 && presence != 2) {
                slot[slot::kLastDiscrepancy] = 0;
                return ZUMF_NONE;
            }
        }
        QXTouchByte(handle, command);
        const int last_discrepancy = slot[slot::kLastDiscrepancy];
        int last_zero = 0;
        int k = 1;
        for (; k <= kRomBits; ++k) {
            const int id_bit = QXTouchBit(handle, 1);
            const int complement_bit = QXTouchBit(handle, 1);
            const int v = id_bit * 2 + complement_bit;
            // Two 1s mean that no device answered. Breaking out leaves k at 64 or below, which the
            // check after the loop takes as a failed pass.
            if (v == 3) break;
            int direction;
            if (v == 0) {
                // Devices with 0 and with 1 are both present. Before the last discrepancy the old
                // path is repeated, at it the 1 branch is taken, past it the 0 branch. If two
                // devices first differ at bit 10, the first pass takes 0 and stores 10; the second
                // takes 1 there and leaves last_zero at 0, which marks the last device.
                if (k < last_discrepancy)
                    direction = GetBit(rom, k - 1);
                else
                    direction = k == last_discrepancy ? 1 : 0;
                if (direction == 0) last_zero = k;
                // Stops updating once last_zero passes 8, so SkipFamily finds the last 0 branch
                // inside the family byte and not one further on.
                if (last_zero <= kFamilyBits) slot[slot::kLastFamilyDiscrepancy] = static_cast<uint8_t>(last_zero);
            } else {
                direction = id_bit != 0 ? 1 : 0;
            }
            SetBit(rom, k - 1, direction != 0);
            QXTouchBit(handle, static_cast<int16_t>(direction));
            if (k % 8 == 0) slot[slot::kCrc8Acc] = Crc8Byte(slot[slot::kCrc8Acc], rom[k / 8 - 1]);
        }
        // The accumulator has run over all eight bytes, the device's own CRC included, so an
        // intact RomCode leaves 0.
        if (k > kRomBits && slot[slot::kCrc8Acc] == 0) {
            slot[slot::kLastDiscrepancy] = static_cast<uint8_t>(last_zero);
            slot[slot::kLastDevice] = last_zero == 0 ? 1 : 0;
            result = ZUMF_OK;
        }
    }
    // On a fresh walk, a bus held low looks like a conflict at every bit and builds a RomCode of
    // zeros, whose CRC is 0 too. Refusing family 0 keeps that from counting as a device.
    if (result == ZUMF_NONE || rom[0] == 0) {
        ClearSearchState(slot);
        result = ZUMF_NONE;
    }
    LogSearchStep(handle, do_reset, command, slot, result);
    return result;
}

int16_t SearchFromStart(int32_t handle, uint8_t *state, int16_t command) {
    const PortAccess access = AdmitPort(handle, state, PortCheck::kSession);
    if (!access.ok()) return access.result;
    // SearchRom clears the state again, but only after its own admission check; clearing here
    // restarts the walk even if that check refuses the call.
    ClearSearchState(access.slot);
    return SearchRom(handle, state, 1, 1, command);
}

// The exported search starts claim the port slot before anything else, then forward to the
// driver's entry or the library's fallback in the entry table.
template <typename Fn>
int16_t StartSearch(int32_t handle, uint8_t *state, ZumfDriverSlot entry_slot) {
    uint8_t *slot = FindPortSlot(handle, state);
    if (!slot || !HasEntry(handle, entry_slot)) return ZUMF_NO_DRIVER;
    // The last selection may have left the bus at overdrive speed, where devices still at normal
    // speed would miss the search.
    if (slot[slot::kAutoOverdrive]) ReturnToNormalSpeed(handle);
    return Forward<Fn>(handle, entry_slot, state);
}

}  // namespace

namespace fallback {

int16_t QXAPI First(int32_t handle, uint8_t *state) { return SearchFromStart(handle, state, kSearchCommand); }

int16_t QXAPI Next(int32_t handle, uint8_t *state) { return SearchRom(handle, state, 0, 1, kSearchCommand); }

int16_t QXAPI FirstAlarm(int32_t handle, uint8_t *state) {
    return SearchFromStart(handle, state, kAlarmSearchCommand);
}

int16_t QXAPI NextAlarm(int32_t handle, uint8_t *state) {
    return SearchRom(handle, state, 0, 1, kAlarmSearchCommand);
}

int16_t QXAPI Search(int32_t handle, uint8_t *state, int16_t reset_state, int16_t do_reset, int16_t command) {
    return SearchRom(handle, state, reset_state, do_reset, command);
}

// Nothing here filters by family: where the devices agree on a bit, the walk follows them. With
// none of the wanted family present, the next step can return another family, so the first RomCode
// byte has to be compared afterwards.
int16_t QXAPI FamilySearchSetup(int32_t handle, uint8_t *state, int16_t family) {
    if (family > 255) return ZUMF_NONE;
    const PortAccess access = AdmitPort(handle, state, PortCheck::kSessionAndPort);
    if (!access.ok()) return access.result;
    uint8_t *slot = access.slot;
    // Family 0 reads instead of writing, which leaves the RomCode as it is.
    int16_t rom[ZUMF_ROM_SIZE] = {family, 0, 0, 0, 0, 0, 0, 0};
    QXRom(handle, state, rom);
    // The next step retraces the family and zero bits and takes the 1 branch at the last bit.
    slot[slot::kLastDiscrepancy] = kRomBits;
    slot[slot::kLastDevice] = 0;
    return ZUMF_OK;
}

int16_t QXAPI SkipFamily(int32_t handle, uint8_t *state) {
    const PortAccess access = AdmitPort(handle, state, PortCheck::kSessionAndPort);
    if (!access.ok()) return access.result;
    uint8_t *slot = access.slot;
    // Makes the next pass branch off inside the family byte. With families 0x10 and 0x01 present,
    // the conflict is at bit 1: 0x10 has 0 there, is found first and stores 1. The next pass takes
    // 1 at that bit and reaches 0x01.
    slot[slot::kLastDiscrepancy] = slot[slot::kLastFamilyDiscrepancy];
    const int last = slot[slot::kLastDiscrepancy];
    // No 0 branch is open in the family byte, so the flag makes the next pass end the walk.
    if (last == 0 || last > kFamilyBits) slot[slot::kLastDevice] = 1;
    return ZUMF_OK;
}

}  // namespace fallback

}  // namespace zumf

extern "C" ZUMF32_EXPORT int16_t QXAPI QXFirst(int32_t handle, uint8_t *state) {
    return zumf::StartSearch<QXFirst_fn>(handle, state, ZUMF_SLOT_FIRST);
}

extern "C" ZUMF32_EXPORT int16_t QXAPI QXNext(int32_t handle, uint8_t *state) {
    return zumf::StartSearch<QXNext_fn>(handle, state, ZUMF_SLOT_NEXT);
}

extern "C" ZUMF32_EXPORT int16_t QXAPI QXFirstAlarm(int32_t handle, uint8_t *state) {
    return zumf::StartSearch<QXFirstAlarm_fn>(handle, state, ZUMF_SLOT_FIRST_ALARM);
}

extern "C" ZUMF32_EXPORT int16_t QXAPI QXNextAlarm(int32_t handle, uint8_t *state) {
    return zumf::StartSearch<QXNextAlarm_fn>(handle, state, ZUMF_SLOT_NEXT_ALARM);
}

// Operation 0 restores the search state from the record, any other value saves it. No session
// check and no bus traffic; a null record is refused with -2.
extern "C" ZUMF32_EXPORT int16_t QXAPI QXSearchState(int32_t handle, uint8_t *state, int16_t operation,
                                                      uint8_t *record) {
    uint8_t *slot = zumf::FindPortSlot(handle, state);
    if (!slot) return ZUMF_NONE;
    if (!record) return ZUMF_NET_NOT_AVAILABLE;
    uint8_t *rom = slot + zumf::slot::kRomCode;
    if (operation == 0) {
        // The RomCode belongs to the record because the next pass repeats its bits up to the last
        // discrepancy.
        for (int i = 0; i < ZUMF_ROM_SIZE; ++i) rom[i] = record[ZUMF_SEARCH_STATE_ROM + i];
        slot[zumf::slot::kLastDiscrepancy] = record[ZUMF_SEARCH_STATE_LAST_DISCREPANCY];
        slot[zumf::slot::kLastFamilyDiscrepancy] = record[ZUMF_SEARCH_STATE_LAST_FAMILY_DISCREPANCY];
        slot[zumf::slot::kLastDevice] = record[ZUMF_SEARCH_STATE_LAST_DEVICE];
    } else {
        for (int i = 0; i < ZUMF_ROM_SIZE; ++i) record[ZUMF_SEARCH_STATE_ROM + i] = rom[i];
        record[ZUMF_SEARCH_STATE_LAST_DISCREPANCY] = slot[zumf::slot::kLastDiscrepancy];
        record[ZUMF_SEARCH_STATE_LAST_FAMILY_DISCREPANCY] = slot[zumf::slot::kLastFamilyDiscrepancy];
        record[ZUMF_SEARCH_STATE_LAST_DEVICE] = slot[zumf::slot::kLastDevice];
    }
    return ZUMF_OK;
}
