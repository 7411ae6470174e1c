// QXReadPacket fallback: reads one page packet, page by page, continuing the device's read stream
// across the pages of a packet and, for file chains, from one packet read to the next.
#include "api/fallbacks.h"
#include "net/device_check.h"
#include "net/family_table.h"
#include "transport/command_preamble.h"
#include "transport/page_transport.h"

namespace zumf::fallback {

namespace {

using namespace transport;

constexpr uint8_t kReadMemory = 0xF0;
constexpr uint8_t kReadMemoryExtended = 0xA5;
// Types 3 and 4 send per page: redirection header, 32 data bytes, 2 CRC bytes.
constexpr int kExtendedPagePlaceholders = kRedirectHeaderSize + kPageSize + kPacketCrcSize;
constexpr uint8_t kNoLastReadPage = 0xFF;
constexpr int kMaxCommandSize = 4;  // 0xF0, lo, hi and the CRC8 placeholder of type 2
constexpr int kMaxReadBlock = kMatchRomPrefixSize + kMaxCommandSize + kExtendedPagePlaceholders;

// Reports a redirected page: the replacement page number goes to the caller's first byte.
int16_t Redirected(uint8_t redirection, uint8_t *buffer, int capacity) {
    if (buffer && capacity > 0) buffer[0] = static_cast<uint8_t>(~redirection);
    return ZUMF_TP_REDIRECTED;
}

// Answer of types 3 and 4 to a page in the stream: header and data CRCs, then the redirection.
int16_t CheckRedirectedPage(const SlotCrc &crc, const uint8_t *page_start, const uint8_t *command, int command_size,
                            uint8_t *buffer, int capacity) {
    uint8_t header[kMaxCommandSize + kRedirectHeaderSize];
    int n = 0;
    for (int i = 0; i < command_size; ++i) header[n++] = command[i];
    for (int i = 0; i < kRedirectHeaderSize; ++i) header[n++] = page_start[i];
    if (!crc.Check16(header, n)) return ZUMF_TP_DEVICE_CRC;
    if (!crc.Check16(page_start + kRedirectHeaderSize, kPageSize + kPacketCrcSize)) return ZUMF_TP_DEVICE_CRC;
    if (page_start[0] != kNotRedirected) return Redirected(page_start[0], buffer, capacity);
    return 1;
}

}  // namespace

int16_t QXAPI ReadPacket(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer, int16_t capacity) {
    uint8_t *slot_bytes = nullptr;
    const int16_t open = OpenTransport(handle, state, &slot_bytes);
    if (open != 1) return open;
    uint8_t family_record[family::kRawSize] = {};
    if (CheckMemoryDevice(handle, state, kCheckRead, family_record) != 1) return ZUMF_TP_NOT_SERVED;
    uint8_t rom[ZUMF_ROM_SIZE];
    if (ReadCurrentRom(handle, state, rom) != 1) return ZUMF_TP_NOT_SERVED;

    const int last_page = family_record[family::kLastPage];
    const MemoryTraits &traits = TraitsOf(family_record[family::kMemoryType]);
    if (page < 0 || page > last_page) return ZUMF_TP_FAILED;
    if (!traits.packet_read) return ZUMF_TP_NOT_SERVED;
    if (!buffer) capacity = 0;

    const SlotCrc crc(slot_bytes);
    const bool extended = traits.redirect_header;
    const bool crc8 = traits.crc == DeviceCrc::kCrc8;
    // The device's stream stands at this page when the file reader asks for the next chain page;
    // a device whose redirections are read from status memory first starts every packet afresh.
    bool continued = !traits.status_redirection && slot_bytes[slot::kLastReadPage] == page - 1 &&
                     slot_bytes[slot::kContinueRead] != 0;

    uint8_t block[kMaxReadBlock];
    int length = 0;
    int prefix = 0;
    int command_at = 0;
    int command_size = 0;
    if (!continued) {
        if (traits.status_redirection) {
            uint8_t status[kStatusPageSize + 1] = {};
            const int16_t r = QXExtendedReadPage(handle, state, 0, status, 1);
            if (r <= 0) return r;
            // Status byte p + 1 redirects data page p.
            if (page + 1 < kStatusPageSize && status[page + 1] != kNotRedirected)
                return Redirected(status[page + 1], buffer, capacity);
        }
        prefix = CommandPreamble(handle, state, family_record, block);
        if (prefix < 0) return ZUMF_TP_FAILED;
        length = command_at = prefix;
        block[length++] = extended ? kReadMemoryExtended : kReadMemory;
        block[length++] = PageAddressLow(page);
        if (traits.two_address_bytes) block[length++] = PageAddressHigh(page);
        if (crc8) block[length++] = kPlaceholder;
        command_size = length - command_at;
    }

    int packet_length = 0;
    int stored = 0;
    int counted = 0;
    for (int current = page;; ++current) {
        if (current > last_page) return ZUMF_TP_FAILED;
        const int page_at = length;
        const int data_at = page_at + (extended ? kRedirectHeaderSize : 0);
        const int placeholders = extended ? kExtendedPagePlaceholders : kPageSize;
        for (int i = 0; i < placeholders; ++i) block[length++] = kPlaceholder;

        if (ExchangeCommand(handle, block, length, prefix) < 0) return ZUMF_TP_FAILED;

        if (!continued) {
            const uint8_t *command = block + command_at;
            if (command[1] != PageAddressLow(page)) return ZUMF_TP_DEVICE_CRC;
            if (traits.two_address_bytes && command[2] != PageAddressHigh(page)) return ZUMF_TP_DEVICE_CRC;
            if (crc8 && !crc.Check8(command, command_size)) return ZUMF_TP_DEVICE_CRC;
            if (extended) {
                const int16_t r = CheckRedirectedPage(crc, block + page_at, command, command_size, buffer, capacity);
                if (r == ZUMF_TP_REDIRECTED) slot_bytes[slot::kLastReadPage] = static_cast<uint8_t>(current);
                if (r != 1) return r;
            }
        } else if (extended) {
            const uint16_t packet_crc = crc.Value16();
            const uint8_t *header = block + page_at;
            if (!crc.Check16(header, kRedirectHeaderSize)) return ZUMF_TP_DEVICE_CRC;
            if (header[0] != kNotRedirected) {
                slot_bytes[slot::kLastReadPage] = static_cast<uint8_t>(current);
                return Redirected(header[0], buffer, capacity);
            }
            if (!crc.Check16(block + data_at, kPageSize + kPacketCrcSize)) return ZUMF_TP_DEVICE_CRC;
            crc.Seed16(packet_crc);
        }
        continued = true;
        // A stream that ends in an error must not be continued, except on the pages of types 3
        // and 4, whose every page proves itself.
        slot_bytes[slot::kLastReadPage] = extended ? static_cast<uint8_t>(current) : kNoLastReadPage;

        int i = data_at;
        const int data_end = data_at + kPageSize;
        if (current == page) {
            crc.Seed16(static_cast<uint16_t>(page));
            packet_length = block[i];
            crc.Feed16(block[i++]);
            if (packet_length == kLongLengthMark) {
                packet_length += block[i];
                crc.Feed16(block[i++]);
            }
            if (packet_length > kMaxPacketLength) return ZUMF_TP_FAILED;
            if (packet_length > capacity) return ZUMF_TP_BUFFER_TOO_SMALL;
        }
        for (; i < data_end && counted < packet_length + kPacketCrcSize; ++i) {
            if (stored < packet_length) buffer[stored++] = block[i];
            crc.Feed16(block[i]);
            ++counted;
        }
        if (counted == packet_length + kPacketCrcSize) {
            if (crc.Value16() != kCrc16Residue) return ZUMF_TP_FAILED;
            slot_bytes[slot::kLastReadPage] = static_cast<uint8_t>(current);
            return static_cast<int16_t>(packet_length);
        }
        // The device streams the next page: placeholders only, no reset.
        length = 0;
        prefix = 0;
    }
}

}  // namespace zumf::fallback
