// SPDX-License-Identifier: MIT
// QXWritePacket fallback: writes a page packet page by page through the device's scratchpad
// (write, prove, copy with the device's authorisation bytes).
#include "api/fallbacks.h"
#include "net/device_check.h"
#include "net/family_table.h"
#include "api/bus_speed.h"
#include "platform/platform.h"
#include "transport/command_preamble.h"
#include "transport/page_transport.h"

namespace zumf {

namespace {

using namespace transport;

// Frames data as a length field, the bytes and a CRC16, cuts the frame into page images, and
// writes each one before building the next. For each image WriteScratchpadPage loads and proves
// the device's scratchpad, then CopyScratchpadPage moves it into the page, so the copy must
// directly follow its write. A MemoryTraits record picks the command layout and the form of proof
// for the device. The packet CRC runs in the port slot's accumulator across all pages, and the
// scratchpad step borrows the same accumulator. Helpers return 1 to go on, and another value ends
// the packet.
constexpr uint8_t kWriteScratchpad = 0x0F;
constexpr uint8_t kReadScratchpad = 0xAA;
constexpr uint8_t kEraseScratchpad = 0xC3;
constexpr uint8_t kReadMemory = 0xF0;
constexpr uint8_t kCopyKey = 0xA5;    // the key-byte copy
constexpr uint8_t kWholePage = 0x1F;  // ending offset of a full-page copy
constexpr int kEraseAnswerNormal = 4;
constexpr int kEraseAnswerOverdrive = 8;
constexpr int kCrc16Size = 2;
constexpr int kMaxImage = kPageSize;
// Room for the prefix, a command, two address bytes, a page and a CRC16. The read-back layout, a
// command, three answer bytes and a page, is one byte shorter and fits too.
constexpr int kMaxScratchpadBlock = kMatchRomPrefixSize + 3 + kPageSize + kCrc16Size;
constexpr int kMaxEraseBlock = 1 + kEraseAnswerOverdrive;

// Looks for alternating bits in the upper half: 0x5A and 0xAA pass, while a placeholder still
// reading 0xFF has nibble 0xF and fails.
bool CompletionHighNibbleOk(uint8_t byte) {
    const int nibble = byte >> 4;
    return nibble == 0x5 || nibble == 0xA;
}

// Reloaded for each scratchpad step. slot_bytes and traits point at storage held elsewhere; the
// record and ROM are filled in here.
struct PageTarget {
    uint8_t *slot_bytes;
    uint8_t family_record[family::kRawSize];
    uint8_t rom[ZUMF_ROM_SIZE];
    const MemoryTraits *traits;
};

// The slot comes first because a missing one means an invalid session, while a failed family or
// ROM lookup means the device is not served.
int16_t LoadTarget(int32_t handle, uint8_t *state, PageTarget *target) {
    target->slot_bytes = FindPortSlot(handle, state);
    if (!target->slot_bytes) return ZUMF_SESSION_INVALID;
    if (GetFamilySpec(handle, state, target->family_record) != 1) return ZUMF_TP_NOT_SERVED;
    if (ReadCurrentRom(handle, state, target->rom) != 1) return ZUMF_TP_NOT_SERVED;
    target->traits = &TraitsOf(target->family_record[family::kMemoryType]);
    return 1;
}

// Returns the offset of the command byte. The callers rebuild this prefix for each new exchange
// because the answers overwrite the block.
int PutMatchRom(const PageTarget &target, uint8_t *block) {
    block[0] = kMatchRom;
    for (int i = 0; i < ZUMF_ROM_SIZE; ++i) block[1 + i] = target.rom[i];
    return kMatchRomPrefixSize;
}

// Strong pull-up for the device's copy into its EEPROM.
void PowerCopy(int32_t handle, uint32_t milliseconds) {
    // The level goes up before the sleep and down only after it, so the power lasts for the whole
    // wait.
    QXSkeinLevel(handle, 0, 1, 0);
    platform::SleepMs(milliseconds);
    QXSkeinLevel(handle, 0, 0, 0);
}

// Writes one page image into the scratchpad and proves it.
int16_t WriteScratchpadPage(int32_t handle, uint8_t *state, const uint8_t *image, int page, int n) {
    PageTarget target{};
    const int16_t loaded = LoadTarget(handle, state, &target);
    if (loaded != 1) return loaded;
    const SlotCrc crc(target.slot_bytes);
    // WritePacket's running CRC lives in this accumulator, and the whole-page check below reseeds
    // it, so its value is kept for the restore at the end.
    const uint16_t packet_crc = crc.Value16();
    const uint8_t lo = PageAddressLow(page);
    const uint8_t hi = PageAddressHigh(page);

    const MemoryTraits &traits = *target.traits;
    if (traits.erase_scratchpad_first) {
        if (QXAccess(handle, state) != 1) return ZUMF_TP_FAILED;
        uint8_t erase[kMaxEraseBlock];
        // The answer length depends on the bus speed: 5 bytes in all at normal speed, 9 otherwise.
        // Only the last byte is judged. QXAccess has already selected the device, so the block
        // carries no ROM prefix.
        const int count = 1 + (ReadBusSpeed(handle) == kSpeedNormal ? kEraseAnswerNormal : kEraseAnswerOverdrive);
        erase[0] = kEraseScratchpad;
        for (int i = 1; i < count; ++i) erase[i] = kPlaceholder;
        if (QXBlockStream(handle, erase, static_cast<int16_t>(count)) != count) return ZUMF_TP_FAILED;
        if (!CompletionHighNibbleOk(erase[count - 1])) return ZUMF_TP_FAILED;
    }

    uint8_t block[kMaxScratchpadBlock];
    const int prefix = CommandPreamble(handle, state, target.family_record, block);
    if (prefix < 0) return ZUMF_TP_FAILED;
    int length = prefix;
    // The device's CRC starts at the command byte, so the offset after the preamble is needed
    // later.
    const int command_at = length;
    block[length++] = kWriteScratchpad;
    block[length++] = lo;
    if (traits.two_address_bytes) block[length++] = hi;
    const int data_at = length;
    for (int i = 0; i < n; ++i) block[length++] = image[i];
    const bool whole_page = traits.whole_page_scratchpad;
    // A short image is filled up to the page: with n = 5, 27 bytes of 0xFF follow, and the copy
    // writes them into the page as well.
    if (whole_page) {
        while (length < data_at + kPageSize) block[length++] = kPlaceholder;
        // The device proves what it received with a CRC16 over command, address and 32 bytes.
        crc.Seed16(0);
        // Fed before the exchange, while the block still holds what was sent; afterwards it holds
        // what came back.
        crc.Feed16(block + command_at, length - command_at);
        for (int i = 0; i < kCrc16Size; ++i) block[length++] = kPlaceholder;
    }

    const int16_t r = ExchangeCommand(handle, block, length, prefix);
    if (r < 0) return r;

    if (whole_page) {
        crc.Feed16(block + length - kCrc16Size, kCrc16Size);
        if (crc.Value16() != kCrc16Residue) return ZUMF_TP_DEVICE_CRC;
        // The echo must match too. hi is expected at command_at + 2, so whole_page_scratchpad
        // needs two_address_bytes set in the same traits.
        if (block[command_at] != kWriteScratchpad || block[command_at + 1] != lo || block[command_at + 2] != hi)
            return ZUMF_TP_DEVICE_CRC;
    } else {
        // Read the scratchpad back: target address, ending offset and data must match the image.
        uint8_t check[kMaxScratchpadBlock];
        int k = PutMatchRom(target, check);
        check[k++] = kReadScratchpad;
        const int address_at = k;
        // With a one-byte address the host sends lo itself. Otherwise the device returns low
        // address, high address and ending offset, which moves the data two bytes further on.
        if (!traits.two_address_bytes) {
            check[k++] = lo;
        } else {
            for (int i = 0; i < 3; ++i) check[k++] = kPlaceholder;
        }
        const int echo_at = k;
        for (int i = 0; i < n; ++i) check[k++] = kPlaceholder;
        const int16_t rb = QXBlockIO(handle, check, static_cast<int16_t>(k));
        if (rb < 0) return rb;
        if (check[address_at] != lo) return ZUMF_TP_FAILED;
        // The ending offset names the last byte loaded, so an image of 5 bytes must report 4.
        if (traits.two_address_bytes &&
            (check[address_at + 1] != hi || check[address_at + 2] != static_cast<uint8_t>(n - 1)))
            return ZUMF_TP_FAILED;
        for (int i = 0; i < n; ++i)
            if (check[echo_at + i] != image[i]) return ZUMF_TP_FAILED;
    }
    // Without this the next page would continue from the wrong CRC. Failure paths skip it because
    // WritePacket then stops.
    crc.Seed16(packet_crc);
    return 1;
}

// Copies the scratchpad into the page with the device's authorisation bytes.
int16_t CopyScratchpadPage(int32_t handle, uint8_t *state, int page, int n) {
    PageTarget target{};
    const int16_t loaded = LoadTarget(handle, state, &target);
    if (loaded != 1) return loaded;
    const uint8_t lo = PageAddressLow(page);
    const uint8_t hi = PageAddressHigh(page);
    const MemoryTraits &traits = *target.traits;

    uint8_t scratchpad[kPageSize] = {};
    uint8_t block[kMaxScratchpadBlock];
    int length = 0;
    // The key copy returns no completion byte, so the scratchpad is read first and kept as the
    // reference for comparing the page afterwards.
    if (traits.copy_with_key) {
        length = PutMatchRom(target, block);
        block[length++] = kReadScratchpad;
        block[length++] = lo;
        for (int i = 0; i < kPageSize; ++i) block[length++] = kPlaceholder;
        const int16_t r = QXBlockIO(handle, block, static_cast<int16_t>(length));
        if (r < 0) return r;
        if (block[kMatchRomPrefixSize + 1] != lo) return ZUMF_TP_DEVICE_CRC;
        for (int i = 0; i < kPageSize; ++i) scratchpad[i] = block[kMatchRomPrefixSize + 2 + i];
    }

    length = PutMatchRom(target, block);
    const int command_at = length;
    block[length++] = traits.copy_command;
    // Must equal what the write step left in the device: n - 1 for a partial load, 0x1F when the
    // image was padded to a full page.
    uint8_t ending_offset = static_cast<uint8_t>(n - 1);
    if (traits.copy_with_key) {
        block[length++] = kCopyKey;
    } else {
        if (traits.whole_page_scratchpad) ending_offset = kWholePage;
        block[length++] = lo;
        block[length++] = hi;
        block[length++] = ending_offset;
        for (int i = 0; i < traits.copy_completion_bytes; ++i) block[length++] = kPlaceholder;
    }
    const int16_t r = QXBlockIO(handle, block, static_cast<int16_t>(length));
    if (r < 0) return r;

    if (traits.copy_with_key) {
        if (block[command_at + 1] != kCopyKey) return ZUMF_TP_FAILED;
        PowerCopy(handle, traits.copy_pullup_ms);
        length = PutMatchRom(target, block);
        block[length++] = kReadMemory;
        block[length++] = lo;
        const int data_at = length;
        for (int i = 0; i < kPageSize; ++i) block[length++] = kPlaceholder;
        // A failed exchange is reported with the same code as a mismatch, since neither proves the
        // copy.
        if (QXBlockIO(handle, block, static_cast<int16_t>(length)) < 0) return ZUMF_TP_DEVICE_CRC;
        for (int i = 0; i < kPageSize; ++i)
            if (block[data_at + i] != scratchpad[i]) return ZUMF_TP_DEVICE_CRC;
        return 1;
    }

    // Holds when no pull-up is needed, as the completion bytes were then clocked within the block
    // itself.
    uint8_t completion = block[length - 1];
    if (traits.copy_pullup_ms != 0) {
        // The completion byte comes once the copy under strong pull-up is over.
        PowerCopy(handle, traits.copy_pullup_ms);
        const int16_t b = QXTouchByte(handle, kPlaceholder);
        if (b < 0) return b;
        completion = static_cast<uint8_t>(b);
    }
    if (block[command_at + 1] != lo || block[command_at + 2] != hi || block[command_at + 3] != ending_offset)
        return ZUMF_TP_FAILED;
    // Two completion forms exist: here 0x0F passes and 0xAA fails, in the other form it is the
    // reverse.
    if (traits.completion_high_nibble_zero) return (completion >> 4) == 0 ? 1 : ZUMF_TP_DEVICE_CRC;
    return CompletionHighNibbleOk(completion) ? 1 : ZUMF_TP_DEVICE_CRC;
}

}  // namespace

namespace fallback {

int16_t QXAPI WritePacket(int32_t handle, uint8_t *state, int16_t page, uint8_t *data, int16_t length) {
    uint8_t *slot_bytes = nullptr;
    const int16_t open = OpenTransport(handle, state, &slot_bytes);
    if (open != 1) return open;
    uint8_t family_record[family::kRawSize] = {};
    if (CheckMemoryDevice(handle, state, kCheckWrite, family_record) != 1) return ZUMF_TP_NOT_SERVED;
    // EPROM devices pass the check while a program job is pending, but have no scratchpad.
    if (!TraitsOf(family_record[family::kMemoryType]).rewritable) return ZUMF_TP_NOT_SERVED;
    const int packet_length = length;
    if (page < 0 || packet_length < 0 || packet_length > kMaxPacketLength) return ZUMF_TP_FAILED;
    // An empty packet may come with null data; it still writes a zero length byte and the CRC.
    if (!data && packet_length > 0) return ZUMF_TP_FAILED;

    const int header = packet_length >= kLongLengthBase ? 2 : 1;
    // Rounds up to whole pages: 29 data bytes make 32 with length and CRC and need one page, 30
    // make 33 and need two.
    const int pages_needed = ((packet_length + header + kPacketCrcSize - 1) >> kPageShift) + 1;
    // Tested before the first write, so a packet that does not fit leaves the device unchanged.
    if (page + pages_needed - 1 > family_record[family::kLastPage]) return ZUMF_TP_PAST_END;

    const SlotCrc crc(slot_bytes);
    // Seeding with the start page gives the same data a different CRC on another page.
    crc.Seed16(static_cast<uint16_t>(page));
    uint8_t image[kMaxImage];
    int image_length = 0;
    // Lengths up to 254 take one byte, so 0xFF is free as the mark: 255 becomes FF 00 and 508
    // becomes FF FD.
    if (packet_length < kLongLengthBase) {
        image[image_length++] = static_cast<uint8_t>(packet_length);
    } else {
        image[image_length++] = kLongLengthMark;
        image[image_length++] = static_cast<uint8_t>(packet_length - kLongLengthBase);
    }
    crc.Feed16(image, image_length);

    int placed = 0;
    bool low_placed = false;
    bool high_placed = false;
    for (int current = page;; ++current) {
        while (placed < packet_length && image_length < kMaxImage) {
            crc.Feed16(data[placed]);
            image[image_length++] = data[placed++];
        }
        if (placed == packet_length) {
            // The CRC bytes are not fed back, so a second pass computes the same value.
            const uint16_t sent = static_cast<uint16_t>(~crc.Value16());
            if (image_length < kMaxImage && !low_placed) {
                image[image_length++] = static_cast<uint8_t>(sent);
                low_placed = true;
            }
            // The CRC may straddle pages: 30 data bytes leave room for the low byte only, and the
            // high byte opens the next page.
            if (image_length < kMaxImage && low_placed && !high_placed) {
                image[image_length++] = static_cast<uint8_t>(sent >> 8);
                high_placed = true;
            }
        }
        int16_t r = WriteScratchpadPage(handle, state, image, current, image_length);
        if (r != 1) return r;
        r = CopyScratchpadPage(handle, state, current, image_length);
        if (r != 1) return r;
        if (high_placed) return static_cast<int16_t>(packet_length);
        // The high CRC byte is still to come, so the next image has at least one byte and n - 1
        // cannot go negative.
        image_length = 0;
    }
}

}  // namespace fallback

}  // namespace zumf
