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

// Bytes of a bitmap file's second page (bitmap bytes 28 on, then the continuation byte).
int SecondBitmapPageLength(int last_page) { return (last_page + 1) / 8 - (kPagePayload - 1); }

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

}  // namespace

int16_t ReadBitmap(int32_t handle, uint8_t *state, uint8_t *bitmap) {
    if (bitmap == nullptr) return ZUMF_SESSION_INVALID;
    Family fam{};
    if (const int16_t r = LoadFamily(handle, state, &fam); r != ZUMF_OK) return r;
    const int last_page = fam.last_page;

    if (fam.traits->bitmap == BitmapPlace::kPackets) {
        uint8_t data[kPageSize] = {};
        const int16_t root_length = ReadRoot(handle, state, data);
        if (root_length < 0) return root_length;

        if (data[control::kBitmapFlags] & control::kLocalBitmap) {
            if (last_page > control::kMaxLocalBitmapLastPage) return ZUMF_FS_DAMAGED;
            std::memset(bitmap, 0, static_cast<size_t>(root_length));
            std::memcpy(bitmap, data + control::kLocalBitmapBytes, static_cast<size_t>(last_page / 8 + 1));
            return ZUMF_OK;
        }

        const uint8_t first = data[control::kBitmapStart];
        uint8_t page = first;
        if (page == 0 || page > last_page) return ZUMF_FS_DAMAGED;
        int16_t length = ReadPagePacketRetrying(handle, state, data, kPacketKind, &page);
        if (length < 0) return length;
        const bool two_pages = last_page > kOneBitmapPageMaxLastPage;
        const uint8_t next = length > 0 ? ContinuationByte(data, length) : 0;
        if (two_pages ? (length != kMaxPacketData || next == kEndOfChain)
                      : (length != (last_page + 1) / 8 + 1 || next != kEndOfChain))
            return ZUMF_FS_DAMAGED;
        std::memcpy(bitmap, data, static_cast<size_t>(length - 1));
        // The bitmap file's own pages are in use even when a damaged bitmap shows them free: a
        // file written there would be overwritten by the next bitmap write.
        SetPageUsed(bitmap, first, true);
        if (next == kEndOfChain) return ZUMF_OK;

        if (next > last_page) return ZUMF_FS_DAMAGED;
        page = next;
        length = ReadPagePacketRetrying(handle, state, data, kPacketKind, &page);
        if (length < 0) return length;
        if (length != SecondBitmapPageLength(last_page)) return ZUMF_FS_DAMAGED;
        std::memcpy(bitmap + kPagePayload, data, static_cast<size_t>(length - 1));
        SetPageUsed(bitmap, next, true);
        return ZUMF_OK;
    }

    const uint8_t *job_area = PendingJobArea(handle, state);
    if (fam.traits->bitmap == BitmapPlace::kSmallStatus) {
        if (job_area != nullptr) {
            bitmap[0] = job_area[job::kBitmap];
            return ZUMF_OK;
        }
        uint8_t status[kPageSize] = {};
        if (const int16_t r = ReadStatusPage(handle, state, 0, status); r < 0) return r;
        bitmap[0] = static_cast<uint8_t>(~(status[0] >> kSmallEpromUsedShift) & 0x0F);
        return ZUMF_OK;
    }
    if (fam.traits->bitmap == BitmapPlace::kStatusPages) {
        const int bytes = BitmapBytes(last_page);
        if (job_area != nullptr) {
            std::memcpy(bitmap, job_area + job::kBitmap, static_cast<size_t>(bytes));
            return ZUMF_OK;
        }
        for (int i = 0; i * kStatusPageSize < bytes; ++i) {
            uint8_t status[kPageSize] = {};
            const int16_t r =
                ReadStatusPage(handle, state, static_cast<uint8_t>(fam.bitmap_page + i), status);
            if (r < 0) return r;
            for (int j = 0; j < kStatusPageSize && i * kStatusPageSize + j < bytes; ++j)
                bitmap[i * kStatusPageSize + j] = static_cast<uint8_t>(~status[j]);
        }
        return ZUMF_OK;
    }
    return ZUMF_FS_DEVICE_UNUSABLE;
}

int16_t WriteBitmap(int32_t handle, uint8_t *state, const uint8_t *bitmap) {
    if (bitmap == nullptr) return ZUMF_SESSION_INVALID;
    Family fam{};
    if (const int16_t r = LoadFamily(handle, state, &fam); r != ZUMF_OK) return r;
    const int last_page = fam.last_page;
    const int bytes = last_page / 8 + (last_page % 8 != 0 ? 1 : 0);

    if (fam.traits->bitmap == BitmapPlace::kPackets && fam.traits->reusable_pages) {
        uint8_t data[kPageSize] = {};
        const int16_t root_length = ReadRoot(handle, state, data);
        if (root_length < 0) return root_length;

        if (data[control::kBitmapFlags] & control::kLocalBitmap) {
            if (last_page > control::kMaxLocalBitmapLastPage) return ZUMF_FS_DAMAGED;
            std::memset(data + control::kLocalBitmapBytes, 0, control::kLocalBitmapSize);
            std::memcpy(data + control::kLocalBitmapBytes, bitmap, static_cast<size_t>(bytes));
            const int16_t r = WritePagePacketRetrying(handle, state, data, 0, root_length);
            return r < 0 ? r : ZUMF_OK;
        }

        const uint8_t first = data[control::kBitmapStart];
        if (first == 0 || first > last_page) return ZUMF_FS_DAMAGED;
        if (last_page <= kOneBitmapPageMaxLastPage) {
            uint8_t file[kPageSize] = {};
            std::memcpy(file, bitmap, static_cast<size_t>(bytes));
            file[bytes] = kEndOfChain;
            const int16_t r = WritePagePacketRetrying(handle, state, file, first, bytes + 1);
            return r < 0 ? r : ZUMF_OK;
        }

        uint8_t page = first;
        const int16_t length = ReadPagePacketRetrying(handle, state, data, kPacketKind, &page);
        if (length < 0) return length;
        if (length != kMaxPacketData) return ZUMF_FS_DAMAGED;
        const uint8_t second = ContinuationByte(data, length);
        if (second == kEndOfChain || second > last_page) return ZUMF_FS_DAMAGED;
        if (std::memcmp(data, bitmap, kPagePayload) != 0) {
            std::memcpy(data, bitmap, kPagePayload);
            const int16_t r = WritePagePacketRetrying(handle, state, data, first, kMaxPacketData);
            if (r < 0) return r;
        }
        uint8_t tail[kPageSize] = {};
        const int tail_bytes = bytes - kPagePayload;
        std::memcpy(tail, bitmap + kPagePayload, static_cast<size_t>(tail_bytes));
        tail[tail_bytes] = kEndOfChain;
        const int16_t r = WritePagePacketRetrying(handle, state, tail, second, tail_bytes + 1);
        return r < 0 ? r : ZUMF_OK;
    }

    // Every other device (the EPROM types first of all) changes its bitmap only inside a job.
    uint8_t *job_area = PendingJobArea(handle, state);
    if (job_area == nullptr) return ZUMF_FS_NO_PROGRAM_JOB;
    std::memcpy(job_area + job::kBitmap, bitmap, static_cast<size_t>(bytes));
    // A page freed while its new contents are still pending drops them, unless programming of
    // that page has begun. The root (page 0) is never free: a damaged bitmap showing it free must
    // not drop the root's new contents, which would make the change a silent no-op.
    for (int page = 1; page < bytes * 8 && page < job::kPageRecordCount; ++page) {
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
