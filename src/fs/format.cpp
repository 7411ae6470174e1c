// SPDX-License-Identifier: MIT
// Format: an empty root directory and a fresh page bitmap, kept in the root record on small
// rewritable devices, in a bitmap file of one or two pages on large ones, and in status memory
// (through the pending program job) on EPROM devices.
#include <cstring>

#include "fs/file_structure.h"
#include "fs/layout.h"
#include "net/device_check.h"
#include "net/family_table.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf::fs {

namespace {

constexpr int kRootRecordLength = kEntrySize + 1;  // ControlRecord and continuation byte
constexpr int kFormatLastPage = 255;               // every page number a bitmap can hold

bool HasLocalBitmap(int last_page, const MemoryTraits &traits) {
    return last_page <= control::kMaxLocalBitmapLastPage && traits.bitmap == BitmapPlace::kPackets;
}

}  // namespace

}  // namespace zumf::fs

using namespace zumf;
using namespace zumf::fs;

extern "C" ZUMF32_EXPORT int16_t QXAPI QXFormat(int32_t handle, uint8_t *state) {
    FileAccess access;
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kWrite, &access); r != ZUMF_OK) return r;
    uint8_t *slot_bytes = access.slot;
    const uint8_t *family_record = access.family_record;
    const int last_page = family_record[family::kLastPage];
    const MemoryTraits &traits = TraitsOf(family_record[family::kMemoryType]);
    const uint8_t bitmap_page = family_record[family::kBitmapPage];

    slot_bytes[slot::kDirectoryDepth] = 0;

    uint8_t root[kRootRecordLength] = {control::kMarkerValue, control::kMarker2Value};
    if (HasLocalBitmap(last_page, traits)) {
        root[control::kBitmapFlags] = control::kLocalBitmap;
        root[control::kLocalBitmapBytes] = 0x01;  // page 0 used
    } else {
        const bool bitmap_file = traits.bitmap_file;
        const BitmapGeometry geometry = BitmapGeometryOf(last_page);
        const bool two_pages = geometry.file_pages == 2;
        root[control::kBitmapStart] = bitmap_page;
        root[control::kBitmapPageCount] =
            static_cast<uint8_t>(bitmap_file ? geometry.file_pages : geometry.status_pages);

        // Page 0, then the bitmap file pages, are marked used.
        uint8_t bitmap[kMaxBitmapBytes + 2] = {};
        bitmap[0] = !bitmap_file ? 0x01 : two_pages ? 0x07 : 0x03;

        // Until the root is complete, the device holds no readable structure.
        int16_t r = WritePagePacketRetrying(handle, state, nullptr, 0, 0);
        if (r != ZUMF_OK) return r;
        if (bitmap_file) {
            if (bitmap_page == 0 || bitmap_page + (two_pages ? 1 : 0) > last_page) return ZUMF_FS_DAMAGED;
            const uint8_t second_page = static_cast<uint8_t>(bitmap_page + 1);
            r = WriteBitmapFile(handle, state, bitmap_page, second_page, last_page, bitmap, false);
            if (r != ZUMF_OK) return r;
        } else {
            // EPROM pages already programmed stay used; only pages pending in the job are freed.
            ReadBitmap(handle, state, bitmap);
            for (int page = 0; page <= kFormatLastPage; ++page) MarkBitmapPage(handle, state, page, 0, bitmap);
            MarkBitmapPage(handle, state, 0, 1, bitmap);
            WriteBitmap(handle, state, bitmap);
        }
    }
    return WritePagePacketRetrying(handle, state, root, 0, kRootRecordLength);
}
