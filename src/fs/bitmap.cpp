// SPDX-License-Identifier: MIT
// The page bitmap wherever the device keeps it: in the root ControlRecord, in a bitmap file of
// one or two pages, in EPROM status memory, or in a pending program job.
#include <cstring>

#include "fs/file_structure.h"
#include "fs/layout.h"
#include "net/device_check.h"
#include "net/family_table.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf::fs {

namespace {

struct Family {
    int last_page;
    const MemoryTraits *traits;
    int bitmap_page;
};

// 1 with the current device's family, or -200 / -2.
int16_t LoadFamily(int32_t handle, uint8_t *state, Family *out) {
    if (FindPortSlot(handle, state) == nullptr) return ZUMF_SESSION_INVALID;
    uint8_t family_record[family::kRawSize] = {};
    if (GetFamilySpec(handle, state, family_record) != 1) return ZUMF_FS_DEVICE_UNUSABLE;
    out->last_page = family_record[family::kLastPage];
    out->traits = &TraitsOf(family_record[family::kMemoryType]);
    out->bitmap_page = family_record[family::kBitmapPage];
    return ZUMF_OK;
}

// Reads the root page and checks its ControlRecord.
int16_t ReadRoot(int32_t handle, uint8_t *state, uint8_t *data) {
    uint8_t page = 0;
    const int16_t length = ReadPagePacketRetrying(handle, state, data, kPacketKind, &page);
    if (length < 0) return length;
    if (!HasControlRecord(data, length)) return ZUMF_FS_DAMAGED;
    return length;
}

int16_t ReadStatusPage(int32_t handle, uint8_t *state, uint8_t status_page, uint8_t *data) {
    const int16_t r = ReadPagePacketRetrying(handle, state, data, kStatusKind, &status_page);
    if (r == kStatusPageSize) return r;
    return r < 0 ? r : ZUMF_FS_DAMAGED;
}

bool HasLocalBitmap(const uint8_t *root) { return (root[control::kBitmapFlags] & control::kLocalBitmap) != 0; }

// The bitmap file from its first page; its pages are marked used even when a damaged bitmap shows
// them free, since a file written there would be overwritten by the next bitmap write.
int16_t ReadBitmapFile(int32_t handle, uint8_t *state, uint8_t first, const Family &fam, uint8_t *bitmap) {
    const BitmapGeometry g = BitmapGeometryOf(fam.last_page);
    if (first == 0 || first > fam.last_page) return ZUMF_FS_DAMAGED;
    uint8_t data[kPageSize] = {};
    uint8_t page = first;
    int16_t length = ReadPagePacketRetrying(handle, state, data, kPacketKind, &page);
    if (length < 0) return length;
    const uint8_t next = length > 0 ? ContinuationByte(data, length) : 0;
    const bool two_pages = g.file_pages == 2;
    if (length != g.first_page_bytes + 1 || (next == kEndOfChain) == two_pages) return ZUMF_FS_DAMAGED;
    std::memcpy(bitmap, data, static_cast<size_t>(g.first_page_bytes));
    SetPageUsed(bitmap, first, true);
    if (!two_pages) return ZUMF_OK;

    if (next > fam.last_page) return ZUMF_FS_DAMAGED;
    page = next;
    length = ReadPagePacketRetrying(handle, state, data, kPacketKind, &page);
    if (length < 0) return length;
    if (length != g.second_page_bytes + 1) return ZUMF_FS_DAMAGED;
    std::memcpy(bitmap + g.first_page_bytes, data, static_cast<size_t>(g.second_page_bytes));
    SetPageUsed(bitmap, next, true);
    return ZUMF_OK;
}

// Root record or bitmap file.
int16_t ReadPacketBitmap(int32_t handle, uint8_t *state, const Family &fam, uint8_t *bitmap) {
    uint8_t root[kPageSize] = {};
    const int16_t root_length = ReadRoot(handle, state, root);
    if (root_length < 0) return root_length;
    if (!HasLocalBitmap(root)) return ReadBitmapFile(handle, state, root[control::kBitmapStart], fam, bitmap);
    if (fam.last_page > control::kMaxLocalBitmapLastPage) return ZUMF_FS_DAMAGED;
    std::memset(bitmap, 0, static_cast<size_t>(root_length));
    std::memcpy(bitmap, root + control::kLocalBitmapBytes, static_cast<size_t>(BitmapGeometryOf(fam.last_page).local_bytes));
    return ZUMF_OK;
}

// Status page 0, byte 0 bits 4-7, inverted (EPROM types 2 and 4).
int16_t ReadSmallStatusBitmap(int32_t handle, uint8_t *state, uint8_t *bitmap) {
    uint8_t status[kPageSize] = {};
    if (const int16_t r = ReadStatusPage(handle, state, 0, status); r < 0) return r;
    bitmap[0] = static_cast<uint8_t>(~(status[0] >> kSmallEpromUsedShift) & 0x0F);
    return ZUMF_OK;
}

// Status pages from the family's bitmap page, each byte inverted (EPROM type 3).
int16_t ReadStatusPagesBitmap(int32_t handle, uint8_t *state, const Family &fam, uint8_t *bitmap) {
    const int bytes = BitmapGeometryOf(fam.last_page).bytes;
    for (int i = 0; i * kStatusPageSize < bytes; ++i) {
        uint8_t status[kPageSize] = {};
        const int16_t r = ReadStatusPage(handle, state, static_cast<uint8_t>(fam.bitmap_page + i), status);
        if (r < 0) return r;
        for (int j = 0; j < kStatusPageSize && i * kStatusPageSize + j < bytes; ++j)
            bitmap[i * kStatusPageSize + j] = static_cast<uint8_t>(~status[j]);
    }
    return ZUMF_OK;
}

// A bitmap file's second page, as the first page's continuation byte names it.
int16_t BitmapFileSecondPage(int32_t handle, uint8_t *state, uint8_t first, int last_page, uint8_t *first_data) {
    uint8_t page = first;
    const int16_t length = ReadPagePacketRetrying(handle, state, first_data, kPacketKind, &page);
    if (length < 0) return length;
    if (length != kMaxPacketData) return ZUMF_FS_DAMAGED;
    const uint8_t second = ContinuationByte(first_data, length);
    if (second == kEndOfChain || second > last_page) return ZUMF_FS_DAMAGED;
    return second;
}

}  // namespace

void PutLocalBitmap(uint8_t *root, const uint8_t *bitmap, int last_page) {
    std::memset(root + control::kLocalBitmapBytes, 0, control::kLocalBitmapSize);
    std::memcpy(root + control::kLocalBitmapBytes, bitmap, static_cast<size_t>(BitmapGeometryOf(last_page).local_bytes));
}

int16_t WriteBitmapFile(int32_t handle, uint8_t *state, uint8_t first, uint8_t second, int last_page,
                        const uint8_t *bitmap, bool first_page_written) {
    const BitmapGeometry g = BitmapGeometryOf(last_page);
    uint8_t packet[kPageSize] = {};
    std::memcpy(packet, bitmap, static_cast<size_t>(g.first_page_bytes));
    if (g.file_pages == 1) {
        packet[g.first_page_bytes] = kEndOfChain;
        const int16_t r = WritePagePacketRetrying(handle, state, packet, first, g.first_page_bytes + 1);
        return r < 0 ? r : ZUMF_OK;
    }
    if (!first_page_written) {
        packet[g.first_page_bytes] = second;
        const int16_t r = WritePagePacketRetrying(handle, state, packet, first, g.first_page_bytes + 1);
        if (r < 0) return r;
    }
    std::memset(packet, 0, sizeof packet);
    std::memcpy(packet, bitmap + g.first_page_bytes, static_cast<size_t>(g.second_page_bytes));
    packet[g.second_page_bytes] = kEndOfChain;
    const int16_t r = WritePagePacketRetrying(handle, state, packet, second, g.second_page_bytes + 1);
    return r < 0 ? r : ZUMF_OK;
}

int16_t ReadBitmap(int32_t handle, uint8_t *state, uint8_t *bitmap) {
    if (bitmap == nullptr) return ZUMF_SESSION_INVALID;
    Family fam{};
    if (const int16_t r = LoadFamily(handle, state, &fam); r != ZUMF_OK) return r;
    const uint8_t *job_area = PendingJobArea(handle, state);
    switch (fam.traits->bitmap) {
        case BitmapPlace::kPackets:
            return ReadPacketBitmap(handle, state, fam, bitmap);
        case BitmapPlace::kSmallStatus:
            if (job_area == nullptr) return ReadSmallStatusBitmap(handle, state, bitmap);
            bitmap[0] = job_area[job::kBitmap];
            return ZUMF_OK;
        case BitmapPlace::kStatusPages:
            if (job_area == nullptr) return ReadStatusPagesBitmap(handle, state, fam, bitmap);
            std::memcpy(bitmap, job_area + job::kBitmap, static_cast<size_t>(BitmapGeometryOf(fam.last_page).bytes));
            return ZUMF_OK;
        case BitmapPlace::kNone:
            break;
    }
    return ZUMF_FS_DEVICE_UNUSABLE;
}

int16_t WriteBitmap(int32_t handle, uint8_t *state, const uint8_t *bitmap) {
    if (bitmap == nullptr) return ZUMF_SESSION_INVALID;
    Family fam{};
    if (const int16_t r = LoadFamily(handle, state, &fam); r != ZUMF_OK) return r;
    const int last_page = fam.last_page;
    const BitmapGeometry g = BitmapGeometryOf(last_page);

    if (fam.traits->bitmap == BitmapPlace::kPackets && fam.traits->reusable_pages) {
        uint8_t root[kPageSize] = {};
        const int16_t root_length = ReadRoot(handle, state, root);
        if (root_length < 0) return root_length;
        if (HasLocalBitmap(root)) {
            if (last_page > control::kMaxLocalBitmapLastPage) return ZUMF_FS_DAMAGED;
            PutLocalBitmap(root, bitmap, last_page);
            const int16_t r = WritePagePacketRetrying(handle, state, root, 0, root_length);
            return r < 0 ? r : ZUMF_OK;
        }
        const uint8_t first = root[control::kBitmapStart];
        if (first == 0 || first > last_page) return ZUMF_FS_DAMAGED;
        if (g.file_pages == 1) return WriteBitmapFile(handle, state, first, 0, last_page, bitmap, false);
        uint8_t first_data[kPageSize] = {};
        const int16_t second = BitmapFileSecondPage(handle, state, first, last_page, first_data);
        if (second < 0) return second;
        // A first page that already holds these bitmap bytes is not written again.
        const bool unchanged = std::memcmp(first_data, bitmap, static_cast<size_t>(g.first_page_bytes)) == 0;
        return WriteBitmapFile(handle, state, first, static_cast<uint8_t>(second), last_page, bitmap, unchanged);
    }

    // Every other device (the EPROM types first of all) changes its bitmap only inside a job.
    uint8_t *job_area = PendingJobArea(handle, state);
    if (job_area == nullptr) return ZUMF_FS_NO_PROGRAM_JOB;
    std::memcpy(job_area + job::kBitmap, bitmap, static_cast<size_t>(g.bytes));
    // A page freed while its new contents are still pending drops them, unless programming of
    // that page has begun. The root (page 0) is never free: a damaged bitmap showing it free must
    // not drop the root's new contents, which would make the change a silent no-op.
    for (int page = 1; page < g.bytes * 8 && page < job::kPageRecordCount; ++page) {
        uint8_t *pending = PageRecord(job_area, page);
        if (!PageUsed(bitmap, page) && (pending[record::kFlags] & record::kStarted) == 0)
            pending[record::kFlags] = record::kKindNone;
    }
    return ZUMF_OK;
}

int16_t MarkBitmapPage(int32_t handle, uint8_t *state, int page, int used, uint8_t *bitmap) {
    if (bitmap == nullptr) return ZUMF_SESSION_INVALID;
    Family fam{};
    if (const int16_t r = LoadFamily(handle, state, &fam); r != ZUMF_OK) return r;
    if (page < 0 || page > fam.last_page) return 0;

    if (!fam.traits->eprom || used) {
        SetPageUsed(bitmap, page, used != 0);
        return ZUMF_OK;
    }
    // An EPROM page can be freed only while its contents are still pending in the job.
    if (uint8_t *job_area = PendingJobArea(handle, state)) {
        uint8_t *pending = PageRecord(job_area, page);
        if (IsCancellablePacketRecord(pending)) {
            pending[record::kFlags] = record::kKindNone;
            SetPageUsed(bitmap, page, false);
        }
    }
    return ZUMF_OK;
}

void FindFreePages(const uint8_t *bitmap, uint8_t *first_free, uint8_t *second_free, int last_page) {
    if (bitmap == nullptr) return;
    bool have_first = false;
    // Page 0 holds the root directory even when a damaged bitmap shows it free.
    for (int page = 1; page <= last_page && page < job::kPageRecordCount; ++page) {
        if (PageUsed(bitmap, page)) continue;
        if (!have_first) {
            if (first_free) *first_free = static_cast<uint8_t>(page);
            have_first = true;
        } else {
            if (second_free) *second_free = static_cast<uint8_t>(page);
            return;
        }
    }
}

int16_t FreeSpace(int32_t handle, uint8_t *state, uint8_t *bitmap) {
    if (bitmap == nullptr) return ZUMF_SESSION_INVALID;
    Family fam{};
    if (const int16_t r = LoadFamily(handle, state, &fam); r != ZUMF_OK) return r;
    int free_pages = 0;
    for (int page = 0; page <= fam.last_page; ++page)
        if (!PageUsed(bitmap, page)) ++free_pages;
    return static_cast<int16_t>(kPagePayload * free_pages);
}

}  // namespace zumf::fs
