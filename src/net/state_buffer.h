// SPDX-License-Identifier: MIT
// Layout of the caller's state buffer and its port slots, and the slot lookup every layer uses.
#pragma once

#include <cstdint>
#include <cstring>

namespace zumf {

namespace state {
constexpr int kProgramJobFlag = 0;
constexpr int kMagic = 1;  // 16-bit 0x5AA5, little-endian
constexpr uint16_t kMagicValue = 0x5AA5;
constexpr int kPortDirectory = 3;  // 16 pairs (type, number); 0xFF, 0xFF = free
constexpr int kPortPairs = 16;
constexpr int kSlots = 35;
constexpr int kSlotSize = 154;
constexpr int kProgramJobArea = 2499;
constexpr int kInitialisedSize = 2499;  // bytes cleared at initialisation
}  // namespace state

// Offsets inside a 154-byte port slot.
namespace slot {
constexpr int kLastDiscrepancy = 0;
constexpr int kCrc8Acc = 1;
constexpr int kCrc16Acc = 2;  // unsigned 16-bit, little-endian
constexpr int kRomCode = 4;   // 8 bytes
constexpr int kLastFamilyDiscrepancy = 12;
constexpr int kAutoOverdrive = 13;
constexpr int kLastDevice = 14;
constexpr int kListIndex = 15;
constexpr int kOpenFiles = 16;  // five 12-byte records
constexpr int kOpenFileRecordSize = 12;
constexpr int kOpenFileRecords = 5;
constexpr int kDirectoryDepth = 76;
constexpr int kCurrentPath = 77;  // ten 6-byte path entries
constexpr int kPathEntrySize = 6;
constexpr int kDirectoryRom = 137;  // 8 bytes
constexpr int kDirectoryStateBlock = 76;
constexpr int kDirectoryStateSize = 69;
constexpr int kInternalCall = 145;
constexpr int kChainPage = 146;
constexpr int kLastReadPage = 147;
constexpr int kChainCount = 148;  // unsigned 16-bit
constexpr int kPagesWritten = 150;
// Set to non-zero by the caller (a signal handler, say) to stop a running program job before the
// next page it would program; the job clears it when it stops for it.
constexpr int kStopProgramJob = 151;
constexpr int kChainRetries = 152;
constexpr int kContinueRead = 153;
}  // namespace slot

// A port slot inside a state buffer, with accessors for its multi-byte fields.
struct PortSlot {
    uint8_t *bytes;

    uint8_t &operator[](int offset) const { return bytes[offset]; }
    uint8_t *rom() const { return bytes + slot::kRomCode; }
    uint16_t crc16() const { return static_cast<uint16_t>(bytes[slot::kCrc16Acc] | (bytes[slot::kCrc16Acc + 1] << 8)); }
    void set_crc16(uint16_t v) const {
        bytes[slot::kCrc16Acc] = static_cast<uint8_t>(v);
        bytes[slot::kCrc16Acc + 1] = static_cast<uint8_t>(v >> 8);
    }
    uint16_t chain_count() const {
        return static_cast<uint16_t>(bytes[slot::kChainCount] | (bytes[slot::kChainCount + 1] << 8));
    }
    void set_chain_count(uint16_t v) const {
        bytes[slot::kChainCount] = static_cast<uint8_t>(v);
        bytes[slot::kChainCount + 1] = static_cast<uint8_t>(v >> 8);
    }
};

// Finds (or claims) the port slot for the handle's port type and number, initialising the buffer
// when its magic word is missing. Returns null when the buffer is null or all 16 pairs belong to
// other ports.
uint8_t *FindPortSlot(int32_t handle, uint8_t *state);

// Address of the program-job flag (byte 0) and of the program job area (byte 2499); null when the
// buffer is null. Neither checks or initialises anything.
uint8_t *ProgramJobFlag(int32_t handle, uint8_t *state);
uint8_t *ProgramJobArea(int32_t handle, uint8_t *state);

}  // namespace zumf
