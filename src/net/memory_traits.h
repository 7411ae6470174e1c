// SPDX-License-Identifier: MIT
// What each memory type of the family table means for the layers above: how its pages are read
// and written, which CRC its commands carry, whether it is EPROM, where its file structure keeps
// the page bitmap. Code asks this table instead of comparing memory types; a new memory type is a
// new row here (and its device model in the simulator).
#pragma once

#include <cstdint>

#include "zumf32.h"

namespace zumf {

// Device geometry shared by every layer.
constexpr int kPageSize = 32;        // bytes of a data page (the A-D converter's registers aside)
constexpr int kStatusPageSize = 8;   // bytes of an EPROM status page

enum class DeviceCrc { kCrc16, kCrc8 };

// Where a file structure on the device keeps its page bitmap.
enum class BitmapPlace {
    kNone,
    kPackets,       // in the root record or a bitmap file of page packets
    kSmallStatus,   // status page 0, byte 0, bits 4-7 (at most 4 pages)
    kStatusPages,   // status pages from the family's bitmap page, one bit per page
};

struct MemoryTraits {
    int type = MEM_NONE;
    bool has_memory = false;  // anything to read at all
    bool eprom = false;       // one-time programmable with status memory; written through program jobs
    bool rewritable = false;  // written page by page through a scratchpad
    // Rewritable with a bitmap rewritten in packets: pages of deleted files go back to the bitmap.
    // Every rewritable type but the one-page OTP EEPROM.
    bool reusable_pages = false;
    DeviceCrc crc = DeviceCrc::kCrc16;  // CRC of the device's read, status and programming answers
    bool two_address_bytes = true;      // false: one address byte (the one-page OTP EEPROM)

    // Packet read (QXReadPacket).
    bool packet_read = false;
    bool status_redirection = false;  // redirection bytes in status page 0, read before the packet
    bool redirect_header = false;     // redirection byte and CRC16 in front of every page of the stream

    // Raw page read (QXExtendedReadPage).
    bool raw_read = false;
    uint8_t raw_command = 0;
    int raw_bytes = 0;            // page bytes delivered to the caller
    int raw_page_limit = 0;       // highest page number the read allows; 0: the family's last page
    bool raw_echo = false;        // the address bytes come back unchanged
    bool raw_register_pages = false;  // 8-byte register pages, address high byte 0
    bool raw_sha_trailer = false;     // bytes clocked out after the CRC, more at overdrive speed

    // Packet write through the scratchpad (QXWritePacket).
    bool whole_page_scratchpad = false;  // the scratchpad is filled to 32 bytes and proved by a CRC16
    bool erase_scratchpad_first = false;
    bool copy_with_key = false;          // copy by a key byte, then read back (one-page OTP EEPROM)
    uint8_t copy_command = 0x55;
    int copy_completion_bytes = 0;       // placeholders after the copy command
    uint32_t copy_pullup_ms = 0;         // strong pull-up while the device copies
    bool completion_high_nibble_zero = false;  // else the completion byte's high nibble is 5 or A

    // EPROM programming.
    bool read_back_programmed_zeros = false;

    // File structure.
    BitmapPlace bitmap = BitmapPlace::kNone;
    bool bitmap_file = false;               // large devices keep the bitmap in a file of pages
    uint8_t single_page_extension = 0;      // 101 or 102: the device's single-page file extension
};

namespace memory_traits_rows {

constexpr MemoryTraits None() { return MemoryTraits{}; }

constexpr MemoryTraits Rewritable(int type) {
    MemoryTraits t;
    t.type = type;
    t.has_memory = true;
    t.rewritable = true;
    t.reusable_pages = true;
    t.packet_read = true;
    t.bitmap = BitmapPlace::kPackets;
    return t;
}

constexpr MemoryTraits Eprom(int type) {
    MemoryTraits t;
    t.type = type;
    t.has_memory = true;
    t.eprom = true;
    t.packet_read = true;
    t.raw_read = true;
    t.raw_bytes = kPageSize;
    t.raw_echo = true;
    return t;
}

constexpr MemoryTraits Nvram() {
    MemoryTraits t = Rewritable(MEM_NVRAM);
    t.copy_completion_bytes = 1;
    t.completion_high_nibble_zero = true;
    t.bitmap_file = true;
    return t;
}

constexpr MemoryTraits SmallEprom(int type) {
    MemoryTraits t = Eprom(type);
    t.bitmap = BitmapPlace::kSmallStatus;
    return t;
}

constexpr MemoryTraits EpromCrc8() {
    MemoryTraits t = SmallEprom(MEM_EPROM);
    t.crc = DeviceCrc::kCrc8;
    t.status_redirection = true;
    t.raw_command = 0xC3;
    t.read_back_programmed_zeros = true;
    return t;
}

constexpr MemoryTraits EpromWithHeader(MemoryTraits t) {
    t.redirect_header = true;
    t.raw_command = 0xA5;
    return t;
}

constexpr MemoryTraits EpromExt() {
    MemoryTraits t = EpromWithHeader(Eprom(MEM_EPROM_EXT));
    t.bitmap = BitmapPlace::kStatusPages;
    return t;
}

constexpr MemoryTraits EepromOtp() {
    MemoryTraits t = Rewritable(MEM_EEPROM_OTP);
    t.reusable_pages = false;
    t.two_address_bytes = false;
    t.copy_with_key = true;
    t.copy_pullup_ms = 15;
    return t;
}

// Raw reads of the counter, temperature-recorder and SHA devices: 0xA5 and one CRC16.
constexpr MemoryTraits WithRawRead(MemoryTraits t, int bytes) {
    t.raw_read = true;
    t.raw_command = 0xA5;
    t.raw_bytes = bytes;
    return t;
}

constexpr MemoryTraits NvramCounter() {
    MemoryTraits t = WithRawRead(Rewritable(MEM_NVRAM_COUNTER), kPageSize + 8);
    t.copy_command = 0x5A;
    t.copy_completion_bytes = 1;
    t.bitmap_file = true;
    t.single_page_extension = 101;
    return t;
}

constexpr MemoryTraits Eeprom() {
    MemoryTraits t = Rewritable(MEM_EEPROM);
    t.whole_page_scratchpad = true;
    t.copy_pullup_ms = 5;
    t.bitmap_file = true;
    return t;
}

constexpr MemoryTraits TempLogger() {
    MemoryTraits t = WithRawRead(Rewritable(MEM_TEMP_LOGGER), kPageSize);
    t.raw_page_limit = 255;
    t.whole_page_scratchpad = true;
    t.copy_completion_bytes = 4;
    return t;
}

constexpr MemoryTraits Adc() {
    MemoryTraits t;
    t.type = MEM_ADC;
    t.has_memory = true;
    t.raw_read = true;
    t.raw_command = 0xAA;
    t.raw_bytes = 8;
    t.raw_register_pages = true;
    return t;
}

constexpr MemoryTraits Sha() {
    MemoryTraits t = WithRawRead(Rewritable(MEM_SHA), kPageSize + 8);
    t.raw_sha_trailer = true;
    t.whole_page_scratchpad = true;
    t.erase_scratchpad_first = true;
    t.copy_completion_bytes = 4;
    t.bitmap_file = true;
    t.single_page_extension = 102;
    return t;
}

}  // namespace memory_traits_rows

// Indexed by memory type.
constexpr MemoryTraits kMemoryTraits[] = {
    memory_traits_rows::None(),
    memory_traits_rows::Nvram(),
    memory_traits_rows::EpromCrc8(),
    memory_traits_rows::EpromExt(),
    memory_traits_rows::EpromWithHeader(memory_traits_rows::SmallEprom(MEM_EPROM_SWITCH)),
    memory_traits_rows::EepromOtp(),
    memory_traits_rows::NvramCounter(),
    memory_traits_rows::Eeprom(),
    memory_traits_rows::TempLogger(),
    memory_traits_rows::Adc(),
    memory_traits_rows::Sha(),
};

constexpr bool TraitsIndexedByType() {
    int index = 0;
    for (const MemoryTraits &t : kMemoryTraits)
        if (t.type != index++) return false;
    return index == MEM_SHA + 1;
}
static_assert(TraitsIndexedByType(), "one row per memory type, in type order");

// The row of a memory type; a type the table does not know has no memory.
constexpr const MemoryTraits &TraitsOf(int memory_type) {
    return memory_type >= 0 && memory_type <= MEM_SHA ? kMemoryTraits[memory_type] : kMemoryTraits[MEM_NONE];
}

}  // namespace zumf
