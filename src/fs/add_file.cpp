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

bool SameFile(const uint8_t *a, const uint8_t *b) {
    for (int k = 0; k < entry::kNameSize; ++k)
        if ((a[k] & 0x7F) != (b[k] & 0x7F)) return false;
    return (a[entry::kExtension] & entry::kExtensionMask) == (b[entry::kExtension] & entry::kExtensionMask);
}

}  // namespace

}  // namespace zumf::fs

using namespace zumf;
using namespace zumf::fs;

extern "C" ZUMF32_EXPORT int16_t QXAPI QXWriteAddFile(int32_t handle, uint8_t *state, int16_t file_handle, int16_t mode,
                                                      int16_t offset, uint8_t *data, int16_t length) {
    uint8_t *slot_bytes = FindPortSlot(handle, state);
    if (slot_bytes == nullptr || QXValidSession(handle) != 1) return ZUMF_SESSION_INVALID;
    uint8_t family_record[family::kRawSize] = {};
    if (const int16_t r = CheckMemoryDevice(handle, state, kCheckWrite, family_record); r != ZUMF_OK) return r;
    const int last_page = family_record[family::kLastPage];

    const int records = slot_bytes[slot::kInternalCall] != 0 ? kInternalRecord + 1 : kFileHandles;
    if (file_handle < 0 || file_handle >= records) return ZUMF_FS_BAD_FILE_HANDLE;
    uint8_t *record = OpenFileRecord(slot_bytes, file_handle);
    if (record[ofr::kName] == 0) return ZUMF_FS_HANDLE_NOT_IN_USE;
    if ((record[ofr::kExtension] & entry::kExtensionMask) != kExtAddFile) return ZUMF_FS_NOT_ALLOWED;
    if (record[ofr::kPageCount] != 0) return ZUMF_FS_ADD_FILE_TERMINATED;
    // Nothing to write, an unknown mode or a negative offset is refused before anything changes.
    if (length < 1 || data == nullptr || (mode != kAppend && mode != kAtOffset) || (mode == kAtOffset && offset < 0))
        return ZUMF_FS_NOT_ALLOWED;

    uint8_t bitmap[kMaxBitmapBytes] = {};
    if (const int16_t r = ReadBitmap(handle, state, bitmap); r < 0) return r;
    int free_bytes = FreeSpace(handle, state, bitmap);
    if (free_bytes < 0) return static_cast<int16_t>(free_bytes);

    // The write position: page c of the chain, raw position e (1-28).
    uint8_t c = 0;
    int e = 1;
    int chain_pages = 0;  // pages of the chain up to and including c
    if (record[ofr::kOpenMode] != ofr::kModeCreated) {
        c = record[ofr::kStartPage];
        const int wanted_page = mode == kAtOffset ? offset / kPagePayload : -1;
        for (;;) {
            if (c > last_page || chain_pages > last_page) return ZUMF_FS_DAMAGED;
            uint8_t raw[kRawPageBuffer] = {};
            if (const int16_t r = ReadRawPage(handle, state, raw, c); r < 0) return r;
            if (raw[addpage::kLength] != addpage::kOpen) return ZUMF_FS_ADD_FILE_TERMINATED;
            ++chain_pages;
            const uint8_t next = raw[addpage::kNext];
            if (mode == kAppend && next == addpage::kOpen) {
                e = addpage::kData;
                for (int k = addpage::kData; k < addpage::kNext; ++k)
                    if (raw[k] != 0xFF) e = k + 1;
                break;
            }
            if (mode == kAtOffset && (chain_pages - 1 == wanted_page || next == addpage::kOpen)) {
                e = chain_pages - 1 == wanted_page ? offset % kPagePayload + addpage::kData : addpage::kNext;
                break;
            }
            c = next;
        }
    } else {
        // A new add file: its entry goes into the directory now, with no pages counted.
        uint8_t listing[ZUMF_FILE_ENTRY_SIZE] = {};
        const int16_t last_directory = WalkDirectory(handle, state, -1, listing);
        if (last_directory < 0) return last_directory;
        uint8_t directory_page = static_cast<uint8_t>(last_directory);
        uint8_t packet[kPageSize] = {};
        const int16_t packet_length = ReadPagePacketRetrying(handle, state, packet, kPacketKind, &directory_page);
        if (packet_length < 0) return packet_length;
        if (packet_length < 1 || (packet_length - 1) % kEntrySize != 0) return ZUMF_FS_DAMAGED;
        if (packet_length == kMaxPacketData) free_bytes -= kPagePayload;
        if (free_bytes < 0 || length > free_bytes) return ZUMF_FS_NO_SPACE;
        const uint8_t start = LowestFreePage(bitmap, last_page);
        if (start > last_page) return ZUMF_FS_NO_SPACE;
        record[ofr::kStartPage] = start;
        record[ofr::kPageCount] = 0;
        record[ofr::kAttribute] = kAttributeNone;
        MarkBitmapPage(handle, state, start, 1, bitmap);
        if (const int16_t r = AddDirectoryEntry(handle, state, record, static_cast<uint8_t>(last_directory), packet,
                                                packet_length, bitmap, last_page);
            r != ZUMF_OK)
            return r;
        // The file is in the directory now: a later write appends to it, whatever happens below.
        record[ofr::kOpenMode] = ofr::kModeOpened;
        c = start;
        e = addpage::kData;
        chain_pages = 1;
        // An offset write to a new file starts at its offset on the first page as well.
        if (mode == kAtOffset && offset < kPagePayload) e = offset + addpage::kData;
    }

    // An offset past the end of the chain: new pages up to the one that holds it.
    if (mode == kAtOffset && offset / kPagePayload >= chain_pages) {
        for (int k = chain_pages; k <= offset / kPagePayload; ++k) {
            uint8_t n = kNoPage;
            if (const int16_t r = LinkNewPage(handle, state, c, bitmap, last_page, &free_bytes, &n); r != ZUMF_OK)
                return r;
            MarkBitmapPage(handle, state, n, 1, bitmap);
            c = n;
        }
        e = offset % kPagePayload + addpage::kData;
    }

    const bool combine = mode != kAppend;
    int i = 0;
    for (;;) {
        MarkBitmapPage(handle, state, c, 1, bitmap);
        for (; e < addpage::kNext; ++e) {
            if (const int16_t r = RecordByte(handle, state, c, e, data[i], combine); r < 0) return r;
            if (++i == length) {
                WriteBitmap(handle, state, bitmap);
                record[ofr::kOpenMode] = ofr::kModeOpened;
                return length;
            }
        }
        // Page full: go on in the chain's next page, or link a new one at its end.
        uint8_t raw[kRawPageBuffer] = {};
        if (const int16_t r = ReadRawPage(handle, state, raw, c); r < 0) return r;
        uint8_t next = NextAddPage(handle, state, c, raw);
        if (next == addpage::kOpen) {
            if (const int16_t r = LinkNewPage(handle, state, c, bitmap, last_page, &free_bytes, &next); r != ZUMF_OK)
                return r;
        } else if (next > last_page) {
            return ZUMF_FS_DAMAGED;
        }
        c = next;
        e = addpage::kData;
    }
}

extern "C" ZUMF32_EXPORT int16_t QXAPI QXTerminateAddFile(int32_t handle, uint8_t *state, uint8_t *file_entry) {
    uint8_t *slot_bytes = FindPortSlot(handle, state);
    if (slot_bytes == nullptr || QXValidSession(handle) != 1) return ZUMF_SESSION_INVALID;
    uint8_t family_record[family::kRawSize] = {};
    if (const int16_t r = CheckMemoryDevice(handle, state, kCheckWrite, family_record); r != ZUMF_OK) return r;
    const int last_page = family_record[family::kLastPage];

    if (file_entry == nullptr || !ValidateName(file_entry + ZUMF_FILE_ENTRY_NAME) ||
        (file_entry[ZUMF_FILE_ENTRY_EXTENSION] & entry::kExtensionMask) != kExtAddFile)
        return ZUMF_FS_BAD_NAME;
    for (int i = 0; i < kFileHandles; ++i) {
        uint8_t *open = OpenFileRecord(slot_bytes, i);
        if (open[ofr::kName] != 0 && SameFile(open, file_entry)) {
            open[ofr::kName] = 0;
            break;
        }
    }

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
