// SPDX-License-Identifier: MIT
// Add files: append-only files on EPROM devices. Their pages stay open (length byte and CRC
// unprogrammed) so that bytes can be programmed into them one at a time; appends and offset
// writes become single-byte records of the pending program job, and termination turns every page
// into a full 29-byte packet and records the page count in the directory entry.
#include <cstring>

#include "fs/file_structure.h"
#include "fs/layout.h"
#include "net/device_check.h"
#include "net/family_table.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf::fs {

namespace {

constexpr int16_t kAppend = 1;
constexpr int16_t kAtOffset = 0;
// The transport writes the redirection indication after the 32 page bytes.
constexpr int kRedirectionIndication = kPageSize;

// Opens a page's record on the raw page bytes 1-29 with nothing to program yet.
void TakeRawPage(uint8_t *page_record, const uint8_t *raw) {
    std::memcpy(page_record + record::kData, raw + addpage::kData, kMaxPacketData);
    std::memset(page_record + record::kMask, 0, job::kPageRecordSize - record::kMask);
}

// Records raw byte `position` (1-29) of page p as v, or as v AND the byte recorded so far.
int16_t RecordByte(int32_t handle, uint8_t *state, uint8_t page, int position, uint8_t value, bool combine) {
    const uint8_t *flag = ProgramJobFlag(handle, state);
    if (flag == nullptr) return ZUMF_SESSION_INVALID;
    if (*flag != 1) return ZUMF_FS_NO_PROGRAM_JOB;
    uint8_t *area = ProgramJobArea(handle, state);
    if (area == nullptr) return ZUMF_FS_NOT_ALLOWED;

    uint8_t *pending = PageRecord(area, page);
    uint8_t kind = pending[record::kFlags] & record::kKindMask;
    if (kind == record::kKindNone) {
        uint8_t raw[kTransportBuffer] = {};
        if (ReadDevicePage(handle, state, page, raw) < 0) return ZUMF_FS_BUS_ERROR;
        TakeRawPage(pending, raw);
    }
    if (kind != record::kKindBytes && kind != record::kKindComplete) {
        pending[record::kFlags] = record::kKindBytes;
    }
    SetBit(pending + record::kMask, position, true);
    uint8_t &recorded = pending[record::kLength + position];
    recorded = combine ? static_cast<uint8_t>(recorded & value) : value;
    return ZUMF_OK;
}

// Makes page p's record a complete 29-byte packet; 0 when the page holds other pending contents.
int16_t TerminatePage(int32_t handle, uint8_t *state, uint8_t page, const uint8_t *raw) {
    uint8_t *area = ProgramJobArea(handle, state);
    if (area == nullptr) return ZUMF_FS_NOT_ALLOWED;
    uint8_t *pending = PageRecord(area, page);
    const uint8_t kind = pending[record::kFlags] & record::kKindMask;
    if (kind == record::kKindNone)
        TakeRawPage(pending, raw);
    else if (kind != record::kKindBytes && kind != record::kKindComplete)
        return ZUMF_NONE;
    pending[record::kLength] = kMaxPacketData;
    pending[record::kFlags] = record::kKindComplete;
    return ZUMF_OK;
}

// Next page of an add-file page as the pending job sees it.
uint8_t NextAddPage(int32_t handle, uint8_t *state, uint8_t page, const uint8_t *raw) {
    if (uint8_t *area = PendingJobArea(handle, state)) {
        const uint8_t *pending = PageRecord(area, page);
        const uint8_t kind = pending[record::kFlags] & record::kKindMask;
        if (kind == record::kKindBytes || kind == record::kKindComplete)
            return pending[record::kLength + addpage::kNext];
    }
    return raw[addpage::kNext];
}


// Takes the lowest free page for the chain and links it from page c into *n; -10 when no page is
// free. A link that cannot be recorded ends the write, so no byte goes to an unlinked page.
int16_t LinkNewPage(int32_t handle, uint8_t *state, uint8_t c, const uint8_t *bitmap, int last_page,
                    int *free_bytes, uint8_t *n) {
    *n = LowestFreePage(bitmap, last_page);
    *free_bytes -= kPagePayload;
    if (*free_bytes < 0 || *n > last_page) return ZUMF_FS_NO_SPACE;
    return RecordByte(handle, state, c, addpage::kNext, *n, false);
}

// Adds the new file's entry to the last page of the current directory (a new directory page when
// that one is full), stores the bitmap and writes the directory page.
int16_t AddDirectoryEntry(int32_t handle, uint8_t *state, const uint8_t *record, uint8_t directory_page,
                          uint8_t *packet, int packet_length, uint8_t *bitmap, int last_page) {
    if (const int16_t r = AppendDirectoryEntry(handle, state, record, packet, &packet_length, bitmap, last_page);
        r != ZUMF_OK)
        return r;
    if (const int16_t r = WriteBitmap(handle, state, bitmap); r < 0) return r;
    const int16_t r = WritePagePacketRetrying(handle, state, packet, directory_page, packet_length);
    return r < 0 ? r : ZUMF_OK;
}

// One QXWriteAddFile call: the file's record, the bitmap it changes and the space left, and the
// write position (page `page` of the chain, raw position `position` 1-28; `chain_pages` pages of
// the chain up to and including it).
struct AddFileWrite {
    int32_t handle;
    uint8_t *state;
    uint8_t *record;
    int last_page;
    int16_t mode;
    int16_t offset;
    uint8_t bitmap[kMaxBitmapBytes];
    int free_bytes;
    uint8_t page;
    int position;
    int chain_pages;
};

// An existing file: follows the chain to the write position, the end of the data for an append,
// the offset's page (or the chain's last page) for an offset write.
int16_t FindWritePosition(AddFileWrite &w) {
    w.page = w.record[ofr::kStartPage];
    w.chain_pages = 0;
    const int wanted_page = w.mode == kAtOffset ? w.offset / kPagePayload : -1;
    for (;;) {
        if (w.page > w.last_page || w.chain_pages > w.last_page) return ZUMF_FS_DAMAGED;
        uint8_t raw[kRawPageBuffer] = {};
        if (const int16_t r = ReadRawPage(w.handle, w.state, raw, w.page); r < 0) return r;
        if (raw[addpage::kLength] != addpage::kOpen) return ZUMF_FS_ADD_FILE_TERMINATED;
        ++w.chain_pages;
        const uint8_t next = raw[addpage::kNext];
        if (w.mode == kAppend && next == addpage::kOpen) {
            w.position = addpage::kData;
            for (int k = addpage::kData; k < addpage::kNext; ++k)
                if (raw[k] != 0xFF) w.position = k + 1;
            return ZUMF_OK;
        }
        const bool at_wanted = w.chain_pages - 1 == wanted_page;
        if (w.mode == kAtOffset && (at_wanted || next == addpage::kOpen)) {
            w.position = at_wanted ? w.offset % kPagePayload + addpage::kData : addpage::kNext;
            return ZUMF_OK;
        }
        w.page = next;
    }
}

// A new add file: its entry goes into the directory now, with no pages counted, and the write
// starts on its first page.
int16_t StartNewFile(AddFileWrite &w, int length) {
    uint8_t directory_page = 0;
    uint8_t packet[kPageSize] = {};
    const int16_t packet_length = ReadLastDirectoryPage(w.handle, w.state, packet, &directory_page);
    if (packet_length < 0) return packet_length;
    if (packet_length == kMaxPacketData) w.free_bytes -= kPagePayload;
    if (w.free_bytes < 0 || length > w.free_bytes) return ZUMF_FS_NO_SPACE;
    const uint8_t start = LowestFreePage(w.bitmap, w.last_page);
    if (start > w.last_page) return ZUMF_FS_NO_SPACE;
    w.record[ofr::kStartPage] = start;
    w.record[ofr::kPageCount] = 0;
    w.record[ofr::kAttribute] = kAttributeNone;
    MarkBitmapPage(w.handle, w.state, start, 1, w.bitmap);
    if (const int16_t r = AddDirectoryEntry(w.handle, w.state, w.record, directory_page, packet, packet_length,
                                            w.bitmap, w.last_page);
        r != ZUMF_OK)
        return r;
    // The file is in the directory now: a later write appends to it, whatever happens below.
    w.record[ofr::kOpenMode] = ofr::kModeOpened;
    w.page = start;
    w.position = addpage::kData;
    w.chain_pages = 1;
    // An offset write to a new file starts at its offset on the first page as well.
    if (w.mode == kAtOffset && w.offset < kPagePayload) w.position = w.offset + addpage::kData;
    return ZUMF_OK;
}

// An offset past the end of the chain: new pages up to the one that holds it.
int16_t ExtendToOffset(AddFileWrite &w) {
    if (w.mode != kAtOffset || w.offset / kPagePayload < w.chain_pages) return ZUMF_OK;
    for (int k = w.chain_pages; k <= w.offset / kPagePayload; ++k) {
        uint8_t n = kNoPage;
        if (const int16_t r = LinkNewPage(w.handle, w.state, w.page, w.bitmap, w.last_page, &w.free_bytes, &n);
            r != ZUMF_OK)
            return r;
        MarkBitmapPage(w.handle, w.state, n, 1, w.bitmap);
        w.page = n;
    }
    w.position = w.offset % kPagePayload + addpage::kData;
    return ZUMF_OK;
}

// Records the bytes from the write position on, page by page: the chain's next page when a page
// is full, or a new one linked at its end. The bitmap is stored once all are recorded.
int16_t RecordData(AddFileWrite &w, const uint8_t *data, int16_t length) {
    const bool combine = w.mode != kAppend;
    int i = 0;
    for (;;) {
        MarkBitmapPage(w.handle, w.state, w.page, 1, w.bitmap);
        for (; w.position < addpage::kNext; ++w.position) {
            if (const int16_t r = RecordByte(w.handle, w.state, w.page, w.position, data[i], combine); r < 0) return r;
            if (++i == length) {
                WriteBitmap(w.handle, w.state, w.bitmap);
                w.record[ofr::kOpenMode] = ofr::kModeOpened;
                return length;
            }
        }
        uint8_t raw[kRawPageBuffer] = {};
        if (const int16_t r = ReadRawPage(w.handle, w.state, raw, w.page); r < 0) return r;
        uint8_t next = NextAddPage(w.handle, w.state, w.page, raw);
        if (next == addpage::kOpen) {
            if (const int16_t r = LinkNewPage(w.handle, w.state, w.page, w.bitmap, w.last_page, &w.free_bytes, &next);
                r != ZUMF_OK)
                return r;
        } else if (next > w.last_page) {
            return ZUMF_FS_DAMAGED;
        }
        w.page = next;
        w.position = addpage::kData;
    }
}

}  // namespace

}  // namespace zumf::fs

using namespace zumf;
using namespace zumf::fs;

extern "C" ZUMF32_EXPORT int16_t QXAPI QXWriteAddFile(int32_t handle, uint8_t *state, int16_t file_handle, int16_t mode,
                                                      int16_t offset, uint8_t *data, int16_t length) {
    FileAccess access;
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kWrite, &access); r != ZUMF_OK) return r;
    const int last_page = access.last_page();

    uint8_t *record = FileHandleRecord(access.slot, file_handle);
    if (record == nullptr) return ZUMF_FS_BAD_FILE_HANDLE;
    if (record[ofr::kName] == 0) return ZUMF_FS_HANDLE_NOT_IN_USE;
    if ((record[ofr::kExtension] & entry::kExtensionMask) != kExtAddFile) return ZUMF_FS_NOT_ALLOWED;
    if (record[ofr::kPageCount] != 0) return ZUMF_FS_ADD_FILE_TERMINATED;
    // Nothing to write, an unknown mode or a negative offset is refused before anything changes.
    if (length < 1 || data == nullptr || (mode != kAppend && mode != kAtOffset) || (mode == kAtOffset && offset < 0))
        return ZUMF_FS_NOT_ALLOWED;

    AddFileWrite w{handle, state, record, last_page, mode, offset, {}, 0, 0, addpage::kData, 0};
    if (const int16_t r = ReadBitmap(handle, state, w.bitmap); r < 0) return r;
    w.free_bytes = FreeSpace(handle, state, w.bitmap);
    if (w.free_bytes < 0) return static_cast<int16_t>(w.free_bytes);

    const bool new_file = record[ofr::kOpenMode] == ofr::kModeCreated;
    if (const int16_t r = new_file ? StartNewFile(w, length) : FindWritePosition(w); r != ZUMF_OK) return r;
    if (const int16_t r = ExtendToOffset(w); r != ZUMF_OK) return r;
    return RecordData(w, data, length);
}

extern "C" ZUMF32_EXPORT int16_t QXAPI QXTerminateAddFile(int32_t handle, uint8_t *state, uint8_t *file_entry) {
    FileAccess access;
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kWrite, &access); r != ZUMF_OK) return r;
    uint8_t *slot_bytes = access.slot;
    const int last_page = access.last_page();

    if (file_entry == nullptr || !ValidateName(file_entry + ZUMF_FILE_ENTRY_NAME) ||
        (file_entry[ZUMF_FILE_ENTRY_EXTENSION] & entry::kExtensionMask) != kExtAddFile)
        return ZUMF_FS_BAD_NAME;
    CloseHandlesOn(slot_bytes, file_entry);

    uint8_t found[ofr::kSize] = {};
    std::memcpy(found + ofr::kName, file_entry + ZUMF_FILE_ENTRY_NAME, entry::kNameSize);
    found[ofr::kExtension] = kExtAddFile;
    const int16_t where = FindDirectoryEntry(handle, state, CurrentDirectoryPage(handle, state), found);
    if (where < 0) return where;
    if (found[ofr::kPageCount] != 0) return ZUMF_FS_ADD_FILE_TERMINATED;

    int pages = 0;
    uint8_t page = found[ofr::kStartPage];
    for (;;) {
        if (page > last_page || pages > last_page) return ZUMF_FS_DAMAGED;
        uint8_t raw[kTransportBuffer] = {};
        const int16_t r = ReadDevicePage(handle, state, page, raw);
        if (r < 0) return FoldTransportResult(r, TransportCall::kRawRead);
        if (raw[addpage::kLength] != addpage::kOpen || raw[addpage::kCrc] != addpage::kOpen ||
            raw[addpage::kCrc + 1] != addpage::kOpen || raw[kRedirectionIndication] != 0)
            return ZUMF_FS_ADD_FILE_TERMINATED;
        ++pages;
        if (const int16_t t = TerminatePage(handle, state, page, raw); t < 0) return t;
        const uint8_t next = NextAddPage(handle, state, page, raw);
        if (next == addpage::kOpen) {
            if (const int16_t b = RecordByte(handle, state, page, addpage::kNext, kEndOfChain, false); b < 0) return b;
            break;
        }
        page = next;
    }

    uint8_t directory_page = found[ofr::kEntryPage];
    uint8_t packet[kPageSize] = {};
    const int16_t packet_length = ReadPagePacketRetrying(handle, state, packet, kPacketKind, &directory_page);
    if (packet_length < 0) return packet_length;
    const int offset = found[ofr::kEntryOffset];
    if (offset + kEntrySize > packet_length) return ZUMF_FS_DAMAGED;
    packet[offset + entry::kPageCount] = static_cast<uint8_t>(pages);
    const int16_t r = WritePagePacketRetrying(handle, state, packet, found[ofr::kEntryPage], packet_length);
    return r;
}
