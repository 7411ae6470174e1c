// SPDX-License-Identifier: MIT
// The driver's own search step. It takes the same decisions as the library's search, in the same
// order, and leaves the same state in the port slot; only the slots are batched: the direction of
// one id bit goes out with the two read slots of the next, so each id bit costs one round trip.
#include <vector>

#include "net/bits.h"
#include "net/state_buffer.h"
#include "serial_line.h"

namespace skeinserial {

namespace {

namespace state = zumf::state;
namespace slot = zumf::slot;

constexpr int kRomBits = 64;
constexpr int kFamilyBits = 8;

uint8_t Crc8(uint8_t crc, uint8_t byte) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>(crc & 1 ? (crc >> 1) ^ 0x8C : crc >> 1);
    return crc;
}

void ClearSearchState(uint8_t *s) {
    s[slot::kLastDiscrepancy] = 0;
    s[slot::kLastDevice] = 0;
    s[slot::kLastFamilyDiscrepancy] = 0;
}

}  // namespace

int16_t Driver::Search(int32_t handle, uint8_t *buffer, bool from_start, bool reset_state, bool do_reset,
                       uint8_t command) {
    // The library's port slot of the handle, found or claimed as the library does it: the exported
    // search calls claim it before they reach the driver, QXSearch does not.
    uint8_t *s = zumf::FindPortSlot(handle, buffer);
    if (!s || !Valid(handle)) return result::kInvalidSession;
    if (from_start) ClearSearchState(s);
    if (PortSetup(handle) != 1) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;

    s[slot::kCrc8Acc] = 0;
    s[slot::kListIndex] = 0;
    if (reset_state) ClearSearchState(s);
    uint8_t *rom = s + slot::kRomCode;
    int16_t found = 0;
    if (s[slot::kLastDevice] != 1) {
        bool line_ok = true;
        if (do_reset) {
            const int16_t presence = ResetLocked(*port);
            if (presence != kResetPresence) {
                s[slot::kLastDiscrepancy] = 0;
                return 0;
            }
        }
        std::vector<uint8_t> pending, bits(16);
        for (int b = 0; b < 8; ++b) pending.push_back(((command >> b) & 1) ? kSlotOne : kSlotZero);
        const int last_discrepancy = s[slot::kLastDiscrepancy];
        int last_zero = 0;
        int k = 1;
        for (; k <= kRomBits; ++k) {
            pending.push_back(kSlotOne);  // id bit
            pending.push_back(kSlotOne);  // complement bit
            bits.resize(pending.size());
            if (!SlotsLocked(*port, pending.data(), bits.data(), pending.size())) {
                line_ok = false;
                break;
            }
            const int id_bit = bits[pending.size() - 2];
            const int v = id_bit * 2 + bits[pending.size() - 1];
            pending.clear();
            if (v == 3) break;
            int direction;
            if (v == 0) {
                if (k < last_discrepancy)
                    direction = zumf::GetBit(rom, k - 1);
                else
                    direction = k == last_discrepancy ? 1 : 0;
                if (direction == 0) last_zero = k;
                if (last_zero <= kFamilyBits) s[slot::kLastFamilyDiscrepancy] = static_cast<uint8_t>(last_zero);
            } else {
                direction = id_bit;
            }
            zumf::SetBit(rom, k - 1, direction != 0);  // search bit k is RomCode bit k - 1
            pending.push_back(direction ? kSlotOne : kSlotZero);
            if (k % 8 == 0) s[slot::kCrc8Acc] = Crc8(s[slot::kCrc8Acc], rom[k / 8 - 1]);
        }
        if (line_ok && !pending.empty()) {
            bits.resize(pending.size());
            line_ok = SlotsLocked(*port, pending.data(), bits.data(), pending.size());
        }
        if (line_ok && k > kRomBits && s[slot::kCrc8Acc] == 0) {
            s[slot::kLastDiscrepancy] = static_cast<uint8_t>(last_zero);
            s[slot::kLastDevice] = last_zero == 0 ? 1 : 0;
            found = 1;
        }
    }
    if (found == 0 || rom[0] == 0) {
        ClearSearchState(s);
        found = 0;
    }
    return found;
}

}  // namespace skeinserial
