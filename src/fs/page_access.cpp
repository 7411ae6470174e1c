// SPDX-License-Identifier: MIT
// Page access of the file structure: the current directory's first page, and single-page packet,
// status and raw reads and packet writes with the packet cache and a pending program job in
// front of the exported transport calls. Transport results are folded into the few codes the
// file structure reports.
#include <cstring>

#include "fs/file_structure.h"
#include "fs/layout.h"
#include "net/bus_helpers.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf::fs {

namespace {

// A redirection chain longer than this is taken as a loop.
constexpr int kMaxRedirections = 257;
constexpr int kRawReadAttempts = 4;

}  // namespace

int16_t FoldTransportResult(int16_t r, TransportCall call) {
    if (r >= 0) return r;
    if (r == ZUMF_SESSION_INVALID) return ZUMF_SESSION_INVALID;
    if (r == ZUMF_TP_DEVICE_CRC) return ZUMF_FS_BUS_ERROR;
    switch (call) {
        case TransportCall::kPacketRead:
            if (r == ZUMF_TP_FAILED || r == ZUMF_TP_BUFFER_TOO_SMALL || r == ZUMF_TP_REDIRECTED) return ZUMF_FS_DAMAGED;
            break;
        case TransportCall::kRawRead:
            if (r == ZUMF_TP_NOT_SERVED) return ZUMF_FS_DEVICE_UNUSABLE;
            if (r == ZUMF_TP_FAILED) return ZUMF_FS_DAMAGED;
            break;
        case TransportCall::kPacketWrite:
            if (r == ZUMF_TP_FAILED) return ZUMF_FS_WRITE_FAILED;
            break;
        case TransportCall::kProgramming:
            return ZUMF_FS_NOT_ALLOWED;
    }
    return ZUMF_FS_TRANSPORT_FAILED;
}

int16_t ReadDevicePage(int32_t handle, uint8_t *state, uint8_t page, uint8_t *raw) {
    int16_t r = ZUMF_TP_FAILED;
    for (int attempt = 0; attempt < kRawReadAttempts && r == ZUMF_TP_FAILED; ++attempt)
        r = QXExtendedReadPage(handle, state, page, raw, 0);
    return r;
}

uint8_t CurrentDirectoryPage(int32_t handle, uint8_t *state) {
    // Without a slot there is no directory state; callers have already failed on that.
    uint8_t *slot_bytes = FindPortSlot(handle, state);
    if (slot_bytes == nullptr) return 0;
    uint8_t rom[ZUMF_ROM_SIZE];
    if (ReadCurrentRom(handle, state, rom) != 1) return 0;

    // The directory state belongs to one device: another device starts at its root.
    uint8_t *directory_rom = slot_bytes + slot::kDirectoryRom;
    for (int i = 0; i < ZUMF_ROM_SIZE; ++i) {
        if (directory_rom[i] != rom[i]) {
            directory_rom[i] = rom[i];
            slot_bytes[slot::kDirectoryDepth] = 0;
        }
    }
    const int depth = slot_bytes[slot::kDirectoryDepth];
    if (depth > path::kMaxDepth) {
        slot_bytes[slot::kDirectoryDepth] = 0;
        return 0;
    }
    if (depth == 0) return 0;
    return PathEntry(slot_bytes, depth)[path::kFirstPage];
}

int16_t ReadPagePacket(int32_t handle, uint8_t *state, uint8_t *buffer, uint8_t kind, const uint8_t *allocated) {
    if (FindPortSlot(handle, state) == nullptr || buffer == nullptr || allocated == nullptr) return ZUMF_SESSION_INVALID;
    uint8_t rom[ZUMF_ROM_SIZE];
    if (ReadCurrentRom(handle, state, rom) != 1) return ZUMF_FS_DEVICE_UNUSABLE;

    uint8_t *job_area = kind == kPacketKind ? PendingJobArea(handle, state) : nullptr;
    uint8_t data[kTransportBuffer];
    uint8_t page = *allocated;  // the page read now, after the redirections followed so far
    for (int step = 0; step < kMaxRedirections; ++step) {
        // Contents pending in a program job shadow the device.
        if (job_area != nullptr) {
            const uint8_t *pending = PageRecord(job_area, page);
            if (pending[record::kFlags] == record::kKindPacket) {
                const int length = pending[record::kLength];
                if (length > kMaxPacketData) return ZUMF_FS_DAMAGED;
                std::memcpy(buffer, pending + record::kData, static_cast<size_t>(length));
                return static_cast<int16_t>(length);
            }
        }

        uint8_t length_flags = 0;
        if (CacheRead(rom, page, kind, data, &length_flags, CachePortOf(handle)) != kNoCacheSlot) {
            if (length_flags & kCacheRedirectFlag) {
                page = data[0];
                continue;
            }
            const int length = length_flags & kCacheLengthMask;
            std::memcpy(buffer, data, static_cast<size_t>(length));
            return static_cast<int16_t>(length);
        }

        std::memset(data, 0, sizeof data);
        int16_t r;
        if (kind == kStatusKind) {
            r = QXExtendedReadPage(handle, state, page, data, 1);
        } else {
            r = QXReadPacket(handle, state, page, data, kMaxPacketData);
            if (r == ZUMF_TP_REDIRECTED) {
                CacheStore(rom, page, data, static_cast<uint8_t>(kCacheRedirectFlag | 1), CachePortOf(handle));
                page = data[0];
                continue;
            }
        }
        if (r > kMaxPacketData) return ZUMF_FS_TRANSPORT_FAILED;
        if (r >= 0) {
            CacheStore(rom, page, data, static_cast<uint8_t>(r | kind), CachePortOf(handle));
            std::memcpy(buffer, data, static_cast<size_t>(r));
        }
        return FoldTransportResult(r, TransportCall::kPacketRead);
    }
    // The redirections never reached data: pages that redirect to each other.
    return ZUMF_FS_DAMAGED;
}

int16_t WritePagePacket(int32_t handle, uint8_t *state, const uint8_t *data, uint8_t page, int length) {
    if (length < 0 || length > kMaxPacketData) return ZUMF_FS_WRITE_FAILED;
    if (FindPortSlot(handle, state) == nullptr || (data == nullptr && length > 0)) return ZUMF_SESSION_INVALID;
    uint8_t rom[ZUMF_ROM_SIZE];
    if (ReadCurrentRom(handle, state, rom) != 1) return ZUMF_FS_DEVICE_UNUSABLE;

    uint8_t packet[kMaxPacketData + 1] = {};
    if (length > 0) std::memcpy(packet, data, static_cast<size_t>(length));

    // With a program job pending the page goes into the job; the device is untouched.
    if (uint8_t *job_area = PendingJobArea(handle, state)) {
        uint8_t *pending = PageRecord(job_area, page);
        pending[record::kFlags] = record::kKindPacket;
        pending[record::kLength] = static_cast<uint8_t>(length);
        std::memcpy(pending + record::kData, packet, static_cast<size_t>(length));
        const uint8_t cached = CacheFind(rom, page, kPacketKind);
        if (cached != kNoCacheSlot) CacheRemove(cached);
        return ZUMF_OK;
    }

    const int16_t r = QXWritePacket(handle, state, page, packet, static_cast<int16_t>(length));
    if (r == length) {
        CacheStore(rom, page, packet, static_cast<uint8_t>(length), CachePortOf(handle));
        return ZUMF_OK;
    }
    // A short count is no success either.
    return r < 0 ? FoldTransportResult(r, TransportCall::kPacketWrite) : ZUMF_FS_TRANSPORT_FAILED;
}

int16_t ReadRawPage(int32_t handle, uint8_t *state, uint8_t *buffer, uint8_t page) {
    if (state == nullptr || buffer == nullptr) return ZUMF_SESSION_INVALID;

    if (uint8_t *job_area = PendingJobArea(handle, state)) {
        const uint8_t *pending = PageRecord(job_area, page);
        if (pending[record::kFlags] != record::kKindNone) {
            buffer[0] = 0xFF;
            std::memcpy(buffer + 1, pending + record::kData, kMaxPacketData);
            buffer[kPageSize - 2] = 0xFF;
            buffer[kPageSize - 1] = 0xFF;
            return kPageSize;
        }
    }

    uint8_t raw[kTransportBuffer] = {};
    const int16_t r = ReadDevicePage(handle, state, page, raw);
    if (r > 0) {
        if (r > kRawPageBuffer) return ZUMF_FS_TRANSPORT_FAILED;
        // The page bytes, the further bytes of types 6 and 10, or the redirection indication.
        std::memcpy(buffer, raw, kRawPageBuffer);
        return r;
    }
    // A page of no bytes is no page.
    return r == 0 ? ZUMF_FS_TRANSPORT_FAILED : FoldTransportResult(r, TransportCall::kRawRead);
}

int16_t ReadPagePacketRetrying(int32_t handle, uint8_t *state, uint8_t *buffer, uint8_t kind, const uint8_t *page) {
    if (page == nullptr) return ZUMF_SESSION_INVALID;
    int16_t r = ZUMF_FS_DAMAGED;
    for (int attempt = 0; attempt < kReadRetries; ++attempt) {
        r = ReadPagePacket(handle, state, buffer, kind, page);
        if (r != ZUMF_FS_DAMAGED) break;
    }
    return r;
}

int16_t WritePagePacketRetrying(int32_t handle, uint8_t *state, const uint8_t *data, uint8_t page, int length) {
    int16_t r = ZUMF_FS_WRITE_FAILED;
    for (int attempt = 0; attempt < kWriteRetries; ++attempt) {
        r = WritePagePacket(handle, state, data, page, length);
        if (r != ZUMF_FS_WRITE_FAILED) break;
    }
    return r;
}

}  // namespace zumf::fs
