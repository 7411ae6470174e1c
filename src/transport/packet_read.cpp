// SPDX-License-Identifier: MIT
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

// One packet read: the device, the caller's buffer, the block exchanged for the current page and
// how far the packet has come.
struct PacketRead {
    int32_t handle;
    uint8_t *state;
    uint8_t *slot_bytes;
    const MemoryTraits &traits;
    const uint8_t *family_record;
    int page;
    uint8_t *buffer;
    int capacity;
    SlotCrc crc;
    bool extended;    // redirection header in front of every page (types 3 and 4)
    bool continued;   // the device's stream goes on: no command
    uint8_t block[kMaxReadBlock] = {};
    int length = 0;        // bytes of the block
    int prefix = 0;        // selection prefix in front of the command
    int command_at = 0;
    int command_size = 0;
    int packet_length = 0;
    int stored = 0;        // data bytes given to the caller
    int counted = 0;       // data and CRC bytes seen
};

// The read command for the packet's first page, behind the selection; a type 2 page redirected in
// status memory is reported before anything is sent.
int16_t StartCommand(PacketRead &r) {
    if (r.traits.status_redirection) {
        uint8_t status[kStatusPageSize + 1] = {};
        const int16_t n = QXExtendedReadPage(r.handle, r.state, 0, status, 1);
        if (n <= 0) return n;
        // Status byte p + 1 redirects data page p.
        if (r.page + 1 < kStatusPageSize && status[r.page + 1] != kNotRedirected)
            return Redirected(status[r.page + 1], r.buffer, r.capacity);
    }
    r.prefix = CommandPreamble(r.handle, r.state, r.family_record, r.block);
    if (r.prefix < 0) return ZUMF_TP_FAILED;
    r.length = r.command_at = r.prefix;
    r.block[r.length++] = r.extended ? kReadMemoryExtended : kReadMemory;
    r.block[r.length++] = PageAddressLow(r.page);
    if (r.traits.two_address_bytes) r.block[r.length++] = PageAddressHigh(r.page);
    if (r.traits.crc == DeviceCrc::kCrc8) r.block[r.length++] = kPlaceholder;
    r.command_size = r.length - r.command_at;
    return 1;
}

// The device's answer to the command: the address echoed, the CRC8 of type 2, and on types 3 and
// 4 the first page's header and data CRCs and its redirection.
int16_t CheckCommandAnswer(PacketRead &r, int current, int page_at) {
    const uint8_t *command = r.block + r.command_at;
    if (command[1] != PageAddressLow(r.page)) return ZUMF_TP_DEVICE_CRC;
    if (r.traits.two_address_bytes && command[2] != PageAddressHigh(r.page)) return ZUMF_TP_DEVICE_CRC;
    if (r.traits.crc == DeviceCrc::kCrc8 && !r.crc.Check8(command, r.command_size)) return ZUMF_TP_DEVICE_CRC;
    if (!r.extended) return 1;
    const int16_t checked = CheckRedirectedPage(r.crc, r.block + page_at, command, r.command_size, r.buffer, r.capacity);
    if (checked == ZUMF_TP_REDIRECTED) r.slot_bytes[slot::kLastReadPage] = static_cast<uint8_t>(current);
    return checked;
}

// A later page of types 3 and 4 in the stream proves itself: header CRC, redirection, data CRC.
// The packet's own CRC16 run is kept aside meanwhile.
int16_t CheckStreamedPage(PacketRead &r, int current, int page_at) {
    const uint16_t packet_crc = r.crc.Value16();
    const uint8_t *header = r.block + page_at;
    if (!r.crc.Check16(header, kRedirectHeaderSize)) return ZUMF_TP_DEVICE_CRC;
    if (header[0] != kNotRedirected) {
        r.slot_bytes[slot::kLastReadPage] = static_cast<uint8_t>(current);
        return Redirected(header[0], r.buffer, r.capacity);
    }
    if (!r.crc.Check16(header + kRedirectHeaderSize, kPageSize + kPacketCrcSize)) return ZUMF_TP_DEVICE_CRC;
    r.crc.Seed16(packet_crc);
    return 1;
}

// Takes the page's packet bytes: the length field on the packet's first page, then data and CRC
// bytes. *complete once the CRC bytes are in; then the packet length when they prove the packet.
int16_t TakePageBytes(PacketRead &r, int current, int data_at, bool *complete) {
    int i = data_at;
    const int data_end = data_at + kPageSize;
    if (current == r.page) {
        r.crc.Seed16(static_cast<uint16_t>(r.page));
        r.packet_length = r.block[i];
        r.crc.Feed16(r.block[i++]);
        if (r.packet_length == kLongLengthMark) {
            r.packet_length += r.block[i];
            r.crc.Feed16(r.block[i++]);
        }
        if (r.packet_length > kMaxPacketLength) return ZUMF_TP_FAILED;
        if (r.packet_length > r.capacity) return ZUMF_TP_BUFFER_TOO_SMALL;
    }
    for (; i < data_end && r.counted < r.packet_length + kPacketCrcSize; ++i) {
        if (r.stored < r.packet_length) r.buffer[r.stored++] = r.block[i];
        r.crc.Feed16(r.block[i]);
        ++r.counted;
    }
    *complete = r.counted == r.packet_length + kPacketCrcSize;
    if (!*complete) return 1;
    if (r.crc.Value16() != kCrc16Residue) return ZUMF_TP_FAILED;
    r.slot_bytes[slot::kLastReadPage] = static_cast<uint8_t>(current);
    return static_cast<int16_t>(r.packet_length);
}

// Page by page from the packet's first: placeholders for what the device sends, the exchange,
// the checks, the packet bytes. Later pages follow in the device's stream, without reset.
int16_t ReadPages(PacketRead &r, int last_page) {
    for (int current = r.page;; ++current) {
        if (current > last_page) return ZUMF_TP_FAILED;
        const int page_at = r.length;
        const int data_at = page_at + (r.extended ? kRedirectHeaderSize : 0);
        const int placeholders = r.extended ? kExtendedPagePlaceholders : kPageSize;
        for (int i = 0; i < placeholders; ++i) r.block[r.length++] = kPlaceholder;

        if (ExchangeCommand(r.handle, r.block, r.length, r.prefix) < 0) return ZUMF_TP_FAILED;
        const int16_t checked = !r.continued ? CheckCommandAnswer(r, current, page_at)
                                : r.extended ? CheckStreamedPage(r, current, page_at)
                                             : 1;
        if (checked != 1) return checked;
        r.continued = true;
        // A stream that ends in an error must not be continued, except on the pages of types 3
        // and 4, whose every page proves itself.
        r.slot_bytes[slot::kLastReadPage] = r.extended ? static_cast<uint8_t>(current) : kNoLastReadPage;

        bool complete = false;
        const int16_t taken = TakePageBytes(r, current, data_at, &complete);
        if (complete || taken < 0) return taken;
        r.length = 0;
        r.prefix = 0;
    }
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

    // The device's stream stands at this page when the file reader asks for the next chain page;
    // a device whose redirections are read from status memory first starts every packet afresh.
    const bool continued = !traits.status_redirection && slot_bytes[slot::kLastReadPage] == page - 1 &&
                           slot_bytes[slot::kContinueRead] != 0;
    PacketRead r{handle, state, slot_bytes, traits, family_record, page, buffer, capacity, SlotCrc(slot_bytes),
                 traits.redirect_header, continued};
    if (!continued)
        if (const int16_t started = StartCommand(r); started != 1) return started;
    return ReadPages(r, last_page);
}

}  // namespace zumf::fallback
