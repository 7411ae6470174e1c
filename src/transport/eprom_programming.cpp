// SPDX-License-Identifier: MIT
// EPROM programming fallbacks: QXProgramByte and QXProgramBlock, both built on ProgramEpromByte,
// which programs a byte in passes of a few bits per pulse and narrows the bits per pulse when the
// device does not take them all.
#include "transport/eprom_programming.h"

#include <algorithm>

#include "api/fallbacks.h"
#include "net/device_check.h"
#include "net/family_table.h"
#include "transport/command_preamble.h"
#include "transport/page_transport.h"

namespace zumf {

namespace {

// The session whose programming reads nothing first (a program job's), 0 for none. Calls on a
// port are serialised by the caller, as all the library's per-port state is.
int32_t g_unchecked_handle = 0;

}  // namespace

namespace transport {

UncheckedProgramming::UncheckedProgramming(int32_t handle) : previous_(g_unchecked_handle) {
    g_unchecked_handle = handle;
}

UncheckedProgramming::~UncheckedProgramming() { g_unchecked_handle = previous_; }

}  // namespace transport

namespace {

using namespace transport;

constexpr uint8_t kProgramData = 0x0F;
constexpr uint8_t kProgramStatus = 0x55;
constexpr int kMaxBlockLength = 4095;
constexpr int kMinBitsPerPulse = 2;
constexpr int kMaxBitsPerPulse = 8;
constexpr int kCommandSize = 3;  // command and 2 address bytes
constexpr int kMaxCrcSize = 2;
constexpr int kMaxProgramBlock = kMatchRomPrefixSize + kCommandSize + 1 + kMaxCrcSize;

bool ValidBitsPerPulse(int w) { return w == 2 || w == 4 || w == 8; }

int MemorySize(const uint8_t *family_record) { return (family_record[family::kLastPage] + 1) * kPageSize; }

// Clears in *pass_byte up to w of the bits that data has at 0 and the pass byte still at 1: the
// bits the next pulse programs. Their number, or -1 when data needs a bit back at 1 that is already
// programmed (and that is not accepted).
int SelectPassBits(uint8_t data, uint8_t *pass_byte, int w, bool accept_cleared) {
    int selected = 0;
    for (int bit = 0; bit < 8 && selected < w; ++bit) {
        const uint8_t mask = static_cast<uint8_t>(1u << bit);
        if (!(data & mask) && (*pass_byte & mask)) {
            *pass_byte = static_cast<uint8_t>(*pass_byte & ~mask);
            ++selected;
        } else if ((data & mask) && !(*pass_byte & mask) && !accept_cleared) {
            return -1;
        }
    }
    return selected;
}

// The programming of one byte at one address, pass after pass.
struct BytePasses {
    int32_t handle;
    uint8_t *state;
    const uint8_t *family_record;
    SlotCrc crc;
    bool crc8;  // type 2 answers with a CRC8, the others with a CRC16
    int address;
    bool status;
};

// Sends one pass: the command and address when full_command (behind the selection), the pass
// byte, placeholders for the device's CRC. Without the command the device's CRC starts from the
// address it programs next. 1 when the CRC (and the command's echo) prove what the device took.
int16_t SendPass(const BytePasses &p, uint8_t pass_byte, bool full_command) {
    const uint8_t command = p.status ? kProgramStatus : kProgramData;
    const uint8_t low = static_cast<uint8_t>(p.address & 0xFF);
    const uint8_t high = static_cast<uint8_t>((p.address >> 8) & 0xFF);
    const int crc_size = p.crc8 ? 1 : 2;
    uint8_t block[kMaxProgramBlock];
    int length = 0;
    int prefix = 0;
    if (full_command) {
        prefix = CommandPreamble(p.handle, p.state, p.family_record, block);
        if (prefix < 0) return ZUMF_TP_FAILED;
        length = prefix;
        block[length++] = command;
        block[length++] = low;
        block[length++] = high;
    }
    const int covered_at = prefix;
    block[length++] = pass_byte;
    const int covered = length - covered_at;
    for (int i = 0; i < crc_size; ++i) block[length++] = kPlaceholder;

    if (p.crc8) {
        p.crc.Seed8(full_command ? 0 : low);
        p.crc.Feed8(block + covered_at, covered);
    } else {
        p.crc.Seed16(full_command ? 0 : static_cast<uint16_t>(p.address));
        p.crc.Feed16(block + covered_at, covered);
    }
    const int16_t r = ExchangeCommand(p.handle, block, length, prefix);
    if (r < 0) return r;

    const uint8_t *received_crc = block + covered_at + covered;
    bool ok;
    if (p.crc8) {
        p.crc.Feed8(received_crc, crc_size);
        ok = p.crc.Value8() == 0;
    } else {
        p.crc.Feed16(received_crc, crc_size);
        ok = p.crc.Value16() == kCrc16Residue;
    }
    const uint8_t *echo = block + covered_at;
    if (full_command && (echo[0] != command || echo[1] != low || echo[2] != high)) ok = false;
    return ok ? 1 : ZUMF_TP_DEVICE_CRC;
}

// Programs a byte in passes of w bits per pulse: select the bits, send the pass, pulse, read what
// the device now holds. A selected bit still at 1 means the device takes fewer bits per pulse: w
// is halved (down to 2) for the rest of the run. Below 8 bits per pulse every pass is a command
// of its own.
int16_t ProgramEpromByte(int32_t handle, uint8_t *state, uint8_t data, int address, bool status,
                         int16_t *bits_per_pulse, bool accept_cleared, bool full_command) {
    uint8_t *slot_bytes = FindPortSlot(handle, state);
    if (!slot_bytes) return ZUMF_SESSION_INVALID;
    uint8_t family_record[family::kRawSize] = {};
    if (GetFamilySpec(handle, state, family_record) != 1) return ZUMF_TP_NOT_SERVED;
    const bool crc8 = TraitsOf(family_record[family::kMemoryType]).crc == DeviceCrc::kCrc8;
    const BytePasses p{handle, state, family_record, SlotCrc(slot_bytes), crc8, address, status};

    uint8_t pass_byte = 0xFF;
    int passes = 0;
    int pulses = 0;
    bool rom_read = false;
    for (;;) {
        int w = *bits_per_pulse;
        if (w < kMaxBitsPerPulse) full_command = true;
        if (full_command && !rom_read) {
            uint8_t rom[ZUMF_ROM_SIZE];
            if (ReadCurrentRom(handle, state, rom) != 1) return ZUMF_TP_NOT_SERVED;
            rom_read = true;
        }
        const int selected = SelectPassBits(data, &pass_byte, w, accept_cleared);
        if (selected < 0) return ZUMF_TP_BIT_CLEARED;
        if (selected == 0 && pulses > 0) return 1;

        if (const int16_t sent = SendPass(p, pass_byte, full_command); sent != 1) return sent;
        const int16_t pulse = QXProgramPulse(handle);
        if (pulse < 0) return pulse;
        const int16_t read = QXTouchByte(handle, kPlaceholder);
        if (read < 0) return read;
        const uint8_t device_byte = static_cast<uint8_t>(read);

        if ((device_byte & ~pass_byte & 0xFF) != 0 && w != kMinBitsPerPulse) {
            w /= 2;
            *bits_per_pulse = static_cast<int16_t>(w);
            passes = 0;
        }
        if (passes > kMaxBitsPerPulse / w + 2) return ZUMF_TP_FAILED;
        ++passes;
        pass_byte = device_byte;
        ++pulses;
    }
}

constexpr uint8_t kReadMemory = 0xF0;
constexpr int kCrc8Size = 1;
constexpr int kCrc16Size = 2;
// Reads of the same bytes until two in a row agree, at most this many.
constexpr int kMostReads = 5;
// Bus time in bit slots, to choose the cheaper read: a reset takes about 14 slots (960 us against
// 70 us), a byte 8.
constexpr int kResetSlots = 14;
constexpr int kByteSlots = 8;
// The read-memory command streams on to the end of memory with no CRC on CRC16 devices; reads
// twice over are kept short.
constexpr int kMostBytesReadTwice = 64;

// One read of data bytes with the read-memory command, cut off after them: selection, command
// and address (proved by their echo, and on CRC8 devices by the CRC8 the device sends for them),
// then the bytes themselves, which carry no CRC of their own. 1, or a negative result.
int16_t ReadMemoryOnce(int32_t handle, uint8_t *state, const uint8_t *family_record, int address, int length,
                       uint8_t *out) {
    const bool crc8 = TraitsOf(family_record[family::kMemoryType]).crc == DeviceCrc::kCrc8;
    uint8_t block[kMatchRomPrefixSize + kCommandSize + kCrc8Size + kMostBytesReadTwice];
    const int prefix = CommandPreamble(handle, state, family_record, block);
    if (prefix < 0) return ZUMF_TP_FAILED;
    int n = prefix;
    const int command_at = n;
    block[n++] = kReadMemory;
    block[n++] = static_cast<uint8_t>(address & 0xFF);
    block[n++] = static_cast<uint8_t>((address >> 8) & 0xFF);
    const int crc_at = n;
    if (crc8) block[n++] = kPlaceholder;
    const int data_at = n;
    for (int i = 0; i < length; ++i) block[n++] = kPlaceholder;
    const int16_t r = ExchangeCommand(handle, block, n, prefix);
    if (r < 0) return r;
    if (block[command_at] != kReadMemory || block[command_at + 1] != static_cast<uint8_t>(address & 0xFF) ||
        block[command_at + 2] != static_cast<uint8_t>((address >> 8) & 0xFF))
        return ZUMF_TP_DEVICE_CRC;
    if (crc8 && !SlotCrc(FindPortSlot(handle, state)).Check8(block + command_at, crc_at - command_at + kCrc8Size))
        return ZUMF_TP_DEVICE_CRC;
    for (int i = 0; i < length; ++i) out[i] = block[data_at + i];
    return 1;
}

// The data bytes read until two reads in a row agree. 1, or a negative result.
int16_t ReadMemoryTwice(int32_t handle, uint8_t *state, const uint8_t *family_record, int address, int length,
                        uint8_t *out) {
    uint8_t previous[kMostBytesReadTwice];
    bool have_previous = false;
    int16_t r = ZUMF_TP_FAILED;
    for (int read = 0; read < kMostReads; ++read) {
        r = ReadMemoryOnce(handle, state, family_record, address, length, out);
        if (r != 1) {
            have_previous = false;
            continue;
        }
        if (have_previous && std::equal(out, out + length, previous)) return 1;
        std::copy(out, out + length, previous);
        have_previous = true;
    }
    return r == 1 ? ZUMF_TP_FAILED : r;
}

// Bus time, in slots, of reading data bytes with a CRC-checked page read per page they touch.
int PageReadsSlots(const uint8_t *family_record, int address, int length) {
    const MemoryTraits &traits = TraitsOf(family_record[family::kMemoryType]);
    const int answer = traits.crc == DeviceCrc::kCrc8 ? kCrc8Size + kPageSize + kCrc8Size
                                                      : kRedirectHeaderSize + kPageSize + kCrc16Size;
    const int pages = (address + length - 1) / kPageSize - address / kPageSize + 1;
    return pages * (kResetSlots + kByteSlots * (kMatchRomPrefixSize + kCommandSize + answer));
}

int ReadTwiceSlots(const uint8_t *family_record, int length) {
    const bool crc8 = TraitsOf(family_record[family::kMemoryType]).crc == DeviceCrc::kCrc8;
    return 2 * (kResetSlots + kByteSlots * (kMatchRomPrefixSize + kCommandSize + (crc8 ? kCrc8Size : 0) + length));
}

// Reads the bytes at address..address+length-1 of data or status memory into out, proved by the
// device's CRC (a page read per page they touch) or, where that costs more, by reading only those
// bytes until two reads agree. 1, or the read's negative result.
int16_t ReadCurrentBytes(int32_t handle, uint8_t *state, const uint8_t *family_record, int address, int length,
                         bool status, uint8_t *out) {
    if (!status && length <= kMostBytesReadTwice &&
        ReadTwiceSlots(family_record, length) < PageReadsSlots(family_record, address, length))
        return ReadMemoryTwice(handle, state, family_record, address, length, out);
    const int page_size = status ? kStatusPageSize : kPageSize;
    for (int page = address / page_size; page * page_size < address + length; ++page) {
        uint8_t bytes[kPageSize + 1] = {};
        const int16_t n = QXExtendedReadPage(handle, state, static_cast<int16_t>(page), bytes, status ? 1 : 0);
        if (n < 0) return n;
        if (n < page_size) return ZUMF_TP_FAILED;
        for (int k = 0; k < page_size; ++k) {
            const int a = page * page_size + k;
            if (a >= address && a < address + length) out[a - address] = bytes[k];
        }
    }
    return 1;
}

// Whether programming value over current needs a bit to go from 0 back to 1.
bool NeedsClearedBit(uint8_t value, uint8_t current) { return (value & ~current & 0xFF) != 0; }

// Session, port and family checks shared by the two entries; fills the family record.
int16_t OpenEprom(int32_t handle, uint8_t *state, uint8_t *family_record) {
    uint8_t *slot_bytes = nullptr;
    const int16_t open = OpenTransport(handle, state, &slot_bytes);
    if (open != 1) return open;
    if (GetFamilySpec(handle, state, family_record) != 1) return ZUMF_TP_NOT_SERVED;
    if (!TraitsOf(family_record[family::kMemoryType]).eprom) return ZUMF_TP_NOT_SERVED;
    return 1;
}

}  // namespace

namespace fallback {

int16_t QXAPI ProgramByte(int32_t handle, uint8_t *state, int16_t data, int16_t address, int16_t status_memory,
                          int16_t *bits_per_pulse, int16_t accept_cleared) {
    uint8_t family_record[family::kRawSize] = {};
    const int16_t open = OpenEprom(handle, state, family_record);
    if (open != 1) return open;
    if (address < 0 || address >= MemorySize(family_record)) return ZUMF_TP_PAST_END;
    if (!bits_per_pulse) return ZUMF_TP_FAILED;
    if (!ValidBitsPerPulse(*bits_per_pulse)) *bits_per_pulse = kMinBitsPerPulse;

    const bool status = status_memory != 0;
    const uint8_t value = static_cast<uint8_t>(data);
    if (accept_cleared == 0 && g_unchecked_handle != handle) {
        // A value the byte cannot take is refused before the first pulse: the pulse would program
        // the byte's other bits for good.
        uint8_t current = 0;
        if (const int16_t n = ReadCurrentBytes(handle, state, family_record, address, 1, status, &current); n != 1)
            return n;
        if (NeedsClearedBit(value, current)) return ZUMF_TP_BIT_CLEARED;
    }
    const int16_t r = ProgramEpromByte(handle, state, value, address, status, bits_per_pulse, accept_cleared != 0, true);
    if (r == 1 && value == 0 && TraitsOf(family_record[family::kMemoryType]).read_back_programmed_zeros) {
        // Read the byte back. Status bytes are found in their 8-byte status page.
        uint8_t page[kPageSize + 1] = {};
        const int page_number = status ? address / kStatusPageSize : address / kPageSize;
        const int index = status ? address % kStatusPageSize : address % kPageSize;
        const int16_t n = QXExtendedReadPage(handle, state, static_cast<int16_t>(page_number), page, status ? 1 : 0);
        if (n <= 0) return n;
        if (page[index] != 0) return ZUMF_TP_FAILED;
    }
    return r;
}

int16_t QXAPI ProgramBlock(int32_t handle, uint8_t *state, uint8_t *data, int16_t length, int16_t address,
                           int16_t *bits_per_pulse) {
    if (length > kMaxBlockLength) return ZUMF_TP_BLOCK_TOO_LONG;
    uint8_t family_record[family::kRawSize] = {};
    const int16_t open = OpenEprom(handle, state, family_record);
    if (open != 1) return open;
    if (length < 0 || !bits_per_pulse || (!data && length > 0)) return ZUMF_TP_FAILED;
    if (address < 0 || address + length > MemorySize(family_record)) return ZUMF_TP_PAST_END;
    uint8_t rom[ZUMF_ROM_SIZE];
    if (ReadCurrentRom(handle, state, rom) != 1) return ZUMF_TP_NOT_SERVED;
    if (length == 0) return 0;
    if (!ValidBitsPerPulse(*bits_per_pulse)) *bits_per_pulse = kMinBitsPerPulse;

    // Every byte is checked before the first pulse, so that a refused block changes nothing.
    if (g_unchecked_handle != handle) {
        uint8_t current[kMaxBlockLength];
        if (const int16_t n = ReadCurrentBytes(handle, state, family_record, address, length, false, current); n != 1)
            return n;
        for (int i = 0; i < length; ++i)
            if (NeedsClearedBit(data[i], current[i])) return ZUMF_TP_BIT_CLEARED;
    }

    // After the first byte the device advances its address itself: the bytes follow back to back.
    int16_t r = ProgramEpromByte(handle, state, data[0], address, false, bits_per_pulse, false, true);
    for (int i = 1; r == 1 && i < length; ++i)
        r = ProgramEpromByte(handle, state, data[i], address + i, false, bits_per_pulse, false, false);
    if (r != 1) return r;

    bool rest_zero = true;
    for (int i = 1; i < length; ++i) rest_zero = rest_zero && data[i] == 0;
    if (TraitsOf(family_record[family::kMemoryType]).read_back_programmed_zeros && rest_zero) {
        const int first_page = address / kPageSize;
        const int last_page = (address + length - 1) / kPageSize;
        for (int p = first_page; p <= last_page; ++p) {
            uint8_t page[kPageSize + 1] = {};
            if (QXExtendedReadPage(handle, state, static_cast<int16_t>(p), page, 0) < 0) return ZUMF_TP_FAILED;
            for (int offset = 0; offset < kPageSize; ++offset) {
                const int a = p * kPageSize + offset;
                if (a >= address && a < address + length && page[offset] != data[a - address]) return ZUMF_TP_FAILED;
            }
        }
    }
    return length;
}

}  // namespace fallback

}  // namespace zumf
