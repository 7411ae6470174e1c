// SPDX-License-Identifier: MIT
// QXExtendedReadPage fallback: one raw data or status page, proved by the CRC the device sends.
#include "api/bus_speed.h"
#include "api/fallbacks.h"
#include "net/device_check.h"
#include "net/family_table.h"
#include "transport/command_preamble.h"
#include "transport/page_transport.h"

namespace zumf::fallback {

namespace {

using namespace transport;

constexpr uint8_t kReadStatus = 0xAA;  // status pages; data pages use the memory type's command
constexpr int kCrc8Size = 1;
constexpr int kCrc16Size = 2;
constexpr int kCommandSize = 3;  // command and 2 address bytes
// Bytes the SHA device clocks out after its CRC, at normal and at overdrive speed.
constexpr int kShaTrailerNormal = 2;
constexpr int kShaTrailerOverdrive = 10;
constexpr int kMaxPlaceholders = kPageSize + kPageExtraSize + kCrc16Size + kShaTrailerOverdrive;
constexpr int kMaxExtendedBlock = kMatchRomPrefixSize + kCommandSize + kMaxPlaceholders;

// How a page is read: address bytes, device answer layout and tests.
struct ReadPlan {
    uint8_t command = 0;
    uint8_t low = 0;
    uint8_t high = 0;
    int n = 0;                  // page bytes delivered to the caller
    bool crc8 = false;          // CRC8 after the address and after the page bytes (type 2)
    bool redirect_header = false;  // redirection byte and CRC16 before the page bytes
    bool echo = false;          // address bytes must come back unchanged
    int trailer = 0;            // bytes clocked out after the CRC and not looked at
};

// The plan for a status page or a data page of the memory type.
ReadPlan PlanRead(const MemoryTraits &traits, int page, bool status) {
    ReadPlan plan;
    plan.low = PageAddressLow(page);
    plan.high = PageAddressHigh(page);
    plan.crc8 = traits.crc == DeviceCrc::kCrc8;
    plan.echo = traits.raw_echo;
    if (status) {
        plan.command = kReadStatus;
        plan.low = static_cast<uint8_t>((page * kStatusPageSize) & 0xFF);
        plan.high = static_cast<uint8_t>((page >> 5) & 0xFF);
        plan.n = kStatusPageSize;
        return plan;
    }
    plan.command = traits.raw_command;
    plan.n = traits.raw_bytes;
    plan.redirect_header = traits.redirect_header;
    if (traits.raw_register_pages) {
        plan.low = static_cast<uint8_t>((page * traits.raw_bytes) & 0xFF);
        plan.high = 0;
    }
    return plan;
}

// Proves the device's answer (the command at command_at, the answer behind it) and copies the
// page bytes to the caller; the byte count, or -7.
int16_t TakeAnswer(const ReadPlan &plan, const SlotCrc &crc, const uint8_t *block, int command_at, bool status,
                   uint8_t *buffer) {
    const uint8_t *command = block + command_at;
    const int answer_at = command_at + kCommandSize;
    if (plan.echo && (command[1] != plan.low || command[2] != plan.high)) return ZUMF_TP_DEVICE_CRC;
    int data_at = answer_at;
    if (plan.crc8) {
        // CRC8 over command and address, then a separate CRC8 over the page bytes.
        if (!crc.Check8(command, kCommandSize + kCrc8Size)) return ZUMF_TP_DEVICE_CRC;
        data_at += kCrc8Size;
        for (int i = 0; i < plan.n; ++i) buffer[i] = block[data_at + i];
        if (!crc.Check8(block + data_at, plan.n + kCrc8Size)) return ZUMF_TP_DEVICE_CRC;
        if (!status) buffer[plan.n] = 0;
        return static_cast<int16_t>(plan.n);
    }
    if (plan.redirect_header) {
        if (!crc.Check16(command, kCommandSize + kRedirectHeaderSize)) return ZUMF_TP_DEVICE_CRC;
        data_at += kRedirectHeaderSize;
        for (int i = 0; i < plan.n; ++i) buffer[i] = block[data_at + i];
        if (!crc.Check16(block + data_at, plan.n + kCrc16Size)) return ZUMF_TP_DEVICE_CRC;
        buffer[plan.n] = static_cast<uint8_t>(~block[answer_at]);
        return static_cast<int16_t>(plan.n);
    }
    // One CRC16 over command, address and the page bytes.
    for (int i = 0; i < plan.n; ++i) buffer[i] = block[data_at + i];
    if (!crc.Check16(command, kCommandSize + plan.n + kCrc16Size)) return ZUMF_TP_DEVICE_CRC;
    return static_cast<int16_t>(plan.n);
}

}  // namespace

int16_t QXAPI ExtendedReadPage(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer, int16_t status_memory) {
    uint8_t *slot_bytes = nullptr;
    const int16_t open = OpenTransport(handle, state, &slot_bytes);
    if (open != 1) return open;
    uint8_t family_record[family::kRawSize] = {};
    if (GetFamilySpec(handle, state, family_record) != 1) return ZUMF_TP_NOT_SERVED;
    uint8_t rom[ZUMF_ROM_SIZE];
    ReadCurrentRom(handle, state, rom);  // a failure makes the device check fail
    if (CheckMemoryDevice(handle, state, kCheckRead, family_record) != 1) return ZUMF_TP_NOT_SERVED;

    const MemoryTraits &traits = TraitsOf(family_record[family::kMemoryType]);
    const bool status = status_memory != 0;
    if (!traits.raw_read || (status && !traits.eprom)) return ZUMF_TP_NOT_SERVED;
    if (!buffer) return ZUMF_TP_FAILED;

    int limit = status ? family_record[family::kLastStatusPage] : family_record[family::kLastPage];
    if (traits.raw_page_limit != 0) limit = traits.raw_page_limit;
    if (page < 0 || page > limit) return ZUMF_TP_FAILED;

    ReadPlan plan = PlanRead(traits, page, status);

    uint8_t block[kMaxExtendedBlock];
    const int prefix = CommandPreamble(handle, state, family_record, block);
    if (prefix < 0) return ZUMF_TP_FAILED;
    // The SHA device clocks out more bytes after its CRC at overdrive speed, which the selection
    // may just have switched to.
    if (!status && traits.raw_sha_trailer)
        plan.trailer = ReadBusSpeed(handle) == kSpeedNormal ? kShaTrailerNormal : kShaTrailerOverdrive;
    int length = prefix;
    const int command_at = length;
    block[length++] = plan.command;
    block[length++] = plan.low;
    block[length++] = plan.high;
    const int answer_size = (plan.crc8 ? kCrc8Size : 0) + (plan.redirect_header ? kRedirectHeaderSize : 0) + plan.n +
                            (plan.crc8 ? kCrc8Size : kCrc16Size) + plan.trailer;
    for (int i = 0; i < answer_size; ++i) block[length++] = kPlaceholder;

    const int16_t r = ExchangeCommand(handle, block, length, prefix);
    if (r < 0) return r;
    return TakeAnswer(plan, SlotCrc(slot_bytes), block, command_at, status, buffer);
}

}  // namespace zumf::fallback
