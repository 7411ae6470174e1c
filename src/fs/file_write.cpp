// SPDX-License-Identifier: MIT
// Creating and writing files: a created handle reserves the name; the write allocates the pages,
// writes the data chain, adds the directory entry (with a new directory page when the last one is
// full), stores the bitmap and writes the changed directory page last, so the entry appears only
// when everything it names is on the device. A replace writes an existing file's new contents as
// a new chain and switches the entry to it in one page write.
#include <cstring>

#include "fs/file_structure.h"
#include "fs/layout.h"
#include "net/device_check.h"
#include "net/family_table.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf::fs {

namespace {

constexpr int kDataWriterCalls = 6;  // data page writer attempts while a page write fails
// Extensions 101 and 102 live in the top quarter of the device, at least its top 3 pages.
constexpr int kSinglePageMinTopPages = 3;
constexpr int kSinglePageTopDivisor = 4;

bool IsSinglePageExtension(uint8_t extension) {
    return extension == kExtCounterPage || extension == kExtShaPage;
}


// Pages a file of `length` bytes takes: one for an empty file.
int PagesFor(int length) { return length == 0 ? 1 : (length + kPagePayload - 1) / kPagePayload; }


// Writes the file's data pages as a chain into the lowest free pages, marking each in the local
// bitmap. The pages-written counter in the port slot lets a later attempt go on at the page that
// failed.
int16_t WriteDataPages(int32_t handle, uint8_t *state, const uint8_t *data, int length, bool first_attempt,
                       uint8_t *bitmap) {
    uint8_t *slot_bytes = FindPortSlot(handle, state);
    if (slot_bytes == nullptr) return ZUMF_SESSION_INVALID;
    uint8_t family_record[family::kRawSize] = {};
    if (GetFamilySpec(handle, state, family_record) != 1) return ZUMF_FS_DEVICE_UNUSABLE;
    const int last_page = family_record[family::kLastPage];

    uint8_t &written = slot_bytes[slot::kPagesWritten];
    if (first_attempt) written = 0;
    const int pages = PagesFor(length);
    uint8_t packet[kMaxPacketData];
    while (written < pages) {
        const int offset = kPagePayload * written;
        const int n = length - offset < kPagePayload ? length - offset : kPagePayload;
        uint8_t page = kNoPage;
        uint8_t next = kNoPage;
        FindFreePages(bitmap, &page, &next, last_page);
        const bool last = written == pages - 1;
        if (page > last_page || (!last && next > last_page)) return ZUMF_FS_NO_SPACE;
        if (n > 0) std::memcpy(packet, data + offset, static_cast<size_t>(n));
        packet[n] = last ? kEndOfChain : next;
        const int16_t r = WritePagePacket(handle, state, packet, page, n + 1);
        if (r != ZUMF_OK) return r;
        MarkBitmapPage(handle, state, page, 1, bitmap);
        written = static_cast<uint8_t>(written + 1);
    }
    return ZUMF_OK;
}

// True when the file of a caller's entry is open on one of the file handles.
bool OpenOnAHandle(uint8_t *slot_bytes, const uint8_t *file_entry) {
    for (int i = 0; i < kFileHandles; ++i) {
        const uint8_t *open = OpenFileRecord(slot_bytes, i);
        if (open[ofr::kName] != 0 && SameFile(open, file_entry)) return true;
    }
    return false;
}

// A created single-page file (extensions 101, 102) takes its page now: the lowest free one of the
// top pages that no other created single-page file took. Its start page and the 8 further bytes
// the device sends after the page go to the caller's entry.
int16_t ReserveTopPage(int32_t handle, uint8_t *state, uint8_t *slot_bytes, int file_handle, int last_page,
                       uint8_t *bitmap, uint8_t *file_entry) {
    int top = (last_page + 1) / kSinglePageTopDivisor;
    if (top < kSinglePageMinTopPages) top = kSinglePageMinTopPages;
    for (int page = 0; page <= last_page - top; ++page) MarkBitmapPage(handle, state, page, 1, bitmap);
    for (int i = 0; i < kFileHandles; ++i) {
        const uint8_t *other = OpenFileRecord(slot_bytes, i);
        if (i == file_handle || other[ofr::kName] == 0) continue;
        if (IsSinglePageExtension(other[ofr::kExtension] & entry::kExtensionMask))
            MarkBitmapPage(handle, state, other[ofr::kStartPage], 1, bitmap);
    }
    const int16_t free_bytes = FreeSpace(handle, state, bitmap);
    if (free_bytes < 0) return free_bytes;
    if (free_bytes < kPagePayload) return ZUMF_FS_NO_SPACE;
    const uint8_t page = LowestFreePage(bitmap, last_page);
    if (page > last_page) return ZUMF_FS_NO_SPACE;

    uint8_t raw[kRawPageBuffer] = {};
    const int16_t r = ReadRawPage(handle, state, raw, page);
    if (r < 0) return r;
    if (r < kRawPageBuffer) return ZUMF_FS_DEVICE_UNUSABLE;  // no further bytes sent
    file_entry[ZUMF_FILE_ENTRY_START_PAGE] = page;
    OpenFileRecord(slot_bytes, file_handle)[ofr::kStartPage] = page;
    std::memcpy(file_entry + ZUMF_FILE_ENTRY_BITMAP, raw + kPageSize, kRawExtraBytes);
    return ZUMF_OK;
}

// The file's data: the single page of extensions 101 and 102 at its reserved page, or a chain
// from the lowest free page, the chain writer called again while a page write fails.
int16_t WriteFileData(int32_t handle, uint8_t *state, uint8_t *record, bool single_page, const uint8_t *data,
                      int length, int last_page, uint8_t *bitmap) {
    if (single_page) {
        uint8_t page_data[kMaxPacketData] = {};
        if (length > 0) std::memcpy(page_data, data, static_cast<size_t>(length));
        page_data[length] = kEndOfChain;
        const int16_t r = WritePagePacketRetrying(handle, state, page_data, record[ofr::kStartPage], length + 1);
        if (r < 0) return r;
        MarkBitmapPage(handle, state, record[ofr::kStartPage], 1, bitmap);
        return ZUMF_OK;
    }
    record[ofr::kStartPage] = LowestFreePage(bitmap, last_page);
    int16_t r = WriteDataPages(handle, state, data, length, true, bitmap);
    for (int calls = 1; r == ZUMF_FS_WRITE_FAILED && calls < kDataWriterCalls; ++calls)
        r = WriteDataPages(handle, state, data, length, false, bitmap);
    return r;
}

}  // namespace

int16_t ReadLastDirectoryPage(int32_t handle, uint8_t *state, uint8_t *packet, uint8_t *page) {
    uint8_t listing[ZUMF_FILE_ENTRY_SIZE] = {};
    const int16_t last_directory = WalkDirectory(handle, state, -1, listing);
    if (last_directory < 0) return last_directory;
    *page = static_cast<uint8_t>(last_directory);
    return ReadDirectoryPage(handle, state, *page, packet);
}

bool ExtensionAllowed(uint8_t extension, int memory_type) {
    const MemoryTraits &traits = TraitsOf(memory_type);
    switch (extension) {
        case kExtAddFile:
            return traits.eprom;
        case kExtCounterPage:
        case kExtShaPage:
            return traits.single_page_extension == extension;
        default:
            return true;
    }
}

uint8_t LowestFreePage(const uint8_t *bitmap, int last_page) {
    uint8_t first = kNoPage;
    FindFreePages(bitmap, &first, nullptr, last_page);
    return first;
}

int16_t AppendDirectoryEntry(int32_t handle, uint8_t *state, const uint8_t *record, uint8_t *packet,
                             int *packet_length, uint8_t *bitmap, int last_page) {
    if (*packet_length == kMaxPacketData) {
        // A new directory page holding only this entry, linked from the old last page.
        const uint8_t new_page = LowestFreePage(bitmap, last_page);
        if (new_page > last_page) return ZUMF_FS_NO_SPACE;
        uint8_t new_directory[kEntrySize + 1] = {};
        std::memcpy(new_directory, record, kEntrySize);
        new_directory[kEntrySize] = kEndOfChain;
        const int16_t r = WritePagePacketRetrying(handle, state, new_directory, new_page, kEntrySize + 1);
        if (r < 0) return r;
        MarkBitmapPage(handle, state, new_page, 1, bitmap);
        packet[*packet_length - 1] = new_page;
    } else {
        const uint8_t next = ContinuationByte(packet, *packet_length);
        std::memcpy(packet + *packet_length - 1, record, kEntrySize);
        *packet_length += kEntrySize;
        packet[*packet_length - 1] = next;
    }
    return ZUMF_OK;
}

}  // namespace zumf::fs

using namespace zumf;
using namespace zumf::fs;

extern "C" ZUMF32_EXPORT int16_t QXAPI QXCreateFile(int32_t handle, uint8_t *state, int16_t *space,
                                                    uint8_t *file_entry) {
    FileAccess access;
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kWrite, &access); r != ZUMF_OK) return r;
    uint8_t *slot_bytes = access.slot;
    const uint8_t *family_record = access.family_record;
    const int last_page = family_record[family::kLastPage];

    if (file_entry == nullptr || !ValidateName(file_entry + ZUMF_FILE_ENTRY_NAME) ||
        file_entry[ZUMF_FILE_ENTRY_EXTENSION] > kExtMaxFile)
        return ZUMF_FS_BAD_NAME;
    const uint8_t extension = file_entry[ZUMF_FILE_ENTRY_EXTENSION];
    if (!ExtensionAllowed(extension, family_record[family::kMemoryType])) return ZUMF_FS_DEVICE_UNUSABLE;

    if (OpenOnAHandle(slot_bytes, file_entry)) return ZUMF_FS_EXISTS;
    const int16_t file_handle = FreeFileHandle(handle, state);
    if (file_handle < 0) return file_handle;
    const uint8_t directory_page = CurrentDirectoryPage(handle, state);

    uint8_t *record = OpenFileRecord(slot_bytes, file_handle);
    std::memset(record, 0, ofr::kSize);
    std::memcpy(record + ofr::kName, file_entry + ZUMF_FILE_ENTRY_NAME, entry::kNameSize);
    record[ofr::kExtension] = extension;
    // From here on a failure gives the handle back.
    auto fail = [record](int16_t code) {
        record[ofr::kName] = 0;
        return code;
    };

    uint8_t search[ofr::kSize] = {};
    std::memcpy(search, record, ofr::kSize);
    const int16_t found = FindDirectoryEntry(handle, state, directory_page, search);
    if (found >= 0) return fail(ZUMF_FS_EXISTS);
    if (found != ZUMF_FS_NOT_FOUND) return fail(found);

    record[ofr::kOpenMode] = ofr::kModeCreated;
    uint8_t bitmap[kMaxBitmapBytes] = {};
    if (const int16_t r = ReadBitmap(handle, state, bitmap); r < 0) return fail(r);

    if (IsSinglePageExtension(extension)) {
        const int16_t r = ReserveTopPage(handle, state, slot_bytes, file_handle, last_page, bitmap, file_entry);
        if (r != ZUMF_OK) return fail(r);
        if (space != nullptr) *space = kPagePayload;
        return file_handle;
    }

    const int16_t free_bytes = FreeSpace(handle, state, bitmap);
    if (free_bytes < 0) return fail(free_bytes);
    // One page is kept back for a directory page the entry may need.
    if (space != nullptr) *space = free_bytes > kPagePayload ? static_cast<int16_t>(free_bytes - kPagePayload) : free_bytes;
    return file_handle;
}

extern "C" ZUMF32_EXPORT int16_t QXAPI QXWriteFile(int32_t handle, uint8_t *state, int16_t file_handle,
                                                   uint8_t *data, int16_t length) {
    FileAccess access;
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kWrite, &access); r != ZUMF_OK) return r;
    uint8_t *slot_bytes = access.slot;
    const uint8_t *family_record = access.family_record;
    const int last_page = family_record[family::kLastPage];

    // Record 4 is reachable only from the directory make.
    const bool internal = slot_bytes[slot::kInternalCall] != 0;
    uint8_t *record = FileHandleRecord(slot_bytes, file_handle);
    if (record == nullptr) return ZUMF_FS_BAD_FILE_HANDLE;
    if (record[ofr::kName] == 0) return ZUMF_FS_HANDLE_NOT_IN_USE;
    if (record[ofr::kOpenMode] != ofr::kModeCreated) return ZUMF_FS_NOT_CREATED_FOR_WRITING;
    const uint8_t extension = record[ofr::kExtension] & entry::kExtensionMask;
    if (extension == kExtAddFile) return ZUMF_FS_NOT_ALLOWED;
    if (length < 0 || (data == nullptr && length > 0)) return ZUMF_FS_NOT_ALLOWED;

    uint8_t bitmap[kMaxBitmapBytes] = {};
    if (const int16_t r = ReadBitmap(handle, state, bitmap); r < 0) return r;
    const bool single_page = IsSinglePageExtension(extension);
    if (single_page && (length > kPagePayload || record[ofr::kStartPage] > last_page ||
                        PageUsed(bitmap, record[ofr::kStartPage])))
        return ZUMF_FS_NO_SPACE;

    int free_bytes = FreeSpace(handle, state, bitmap);
    if (free_bytes < 0) return static_cast<int16_t>(free_bytes);
    if (free_bytes == 0 || length > free_bytes) return ZUMF_FS_NO_SPACE;

    // The entry goes into the last page of the current directory.
    uint8_t directory_page = 0;
    uint8_t packet[kPageSize] = {};
    int packet_length = ReadLastDirectoryPage(handle, state, packet, &directory_page);
    if (packet_length < 0) return static_cast<int16_t>(packet_length);
    if (packet_length == kMaxPacketData) free_bytes -= kPagePayload;
    if (free_bytes <= 0 || length > free_bytes) return ZUMF_FS_NO_SPACE;

    if (const int16_t r = WriteFileData(handle, state, record, single_page, data, length, last_page, bitmap);
        r != ZUMF_OK)
        return r;
    record[ofr::kPageCount] = internal ? 0 : static_cast<uint8_t>(PagesFor(length));
    record[ofr::kAttribute] = kAttributeNone;

    if (const int16_t r = AppendDirectoryEntry(handle, state, record, packet, &packet_length, bitmap, last_page);
        r != ZUMF_OK)
        return r;

    // A bitmap kept in the root record travels with the root page written below.
    if (directory_page == 0 && (packet[control::kBitmapFlags] & control::kLocalBitmap)) {
        PutLocalBitmap(packet, bitmap, last_page);
    } else if (const int16_t r = WriteBitmap(handle, state, bitmap); r < 0) {
        return r;
    }

    const int16_t r = WritePagePacketRetrying(handle, state, packet, directory_page, packet_length);
    if (r < 0) return r;
    record[ofr::kName] = 0;
    return length;
}

extern "C" ZUMF32_EXPORT int16_t QXAPI QXReplaceFile(int32_t handle, uint8_t *state, uint8_t *file_entry,
                                                     uint8_t *data, int16_t length) {
    FileAccess access;
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kWrite, &access); r != ZUMF_OK) return r;
    uint8_t *slot_bytes = access.slot;
    const int last_page = access.last_page();

    if (file_entry == nullptr || !ValidateName(file_entry + ZUMF_FILE_ENTRY_NAME) ||
        file_entry[ZUMF_FILE_ENTRY_EXTENSION] > kExtMaxFile)
        return ZUMF_FS_BAD_NAME;
    const uint8_t extension = file_entry[ZUMF_FILE_ENTRY_EXTENSION];
    // Add files grow in place; counter and SHA files keep their one page.
    if (extension == kExtAddFile || IsSinglePageExtension(extension)) return ZUMF_FS_NOT_ALLOWED;
    if (length < 0 || (data == nullptr && length > 0)) return ZUMF_FS_NOT_ALLOWED;

    uint8_t found[ofr::kSize] = {};
    std::memcpy(found + ofr::kName, file_entry + ZUMF_FILE_ENTRY_NAME, entry::kNameSize);
    found[ofr::kExtension] = extension;
    const int16_t entry_page = FindDirectoryEntry(handle, state, CurrentDirectoryPage(handle, state), found);
    if (entry_page < 0) return entry_page;
    if (found[ofr::kAttribute] == kAttributeFile) return ZUMF_FS_READ_ONLY;

    uint8_t bitmap[kMaxBitmapBytes] = {};
    if (const int16_t r = ReadBitmap(handle, state, bitmap); r < 0) return r;
    // The old chain's pages, found before anything is written: a copy of the bitmap with them
    // given back.
    uint8_t before[kMaxBitmapBytes], without_old[kMaxBitmapBytes];
    std::memcpy(before, bitmap, sizeof bitmap);
    std::memcpy(without_old, bitmap, sizeof bitmap);
    if (const int16_t r = ReadWholeChain(handle, state, nullptr, found[ofr::kStartPage], -1, without_old, 1); r < 0)
        return r;

    // The new chain goes to pages free now, so the old one stays whole until the entry names the
    // new one.
    const int free_bytes = FreeSpace(handle, state, bitmap);
    if (free_bytes < 0) return static_cast<int16_t>(free_bytes);
    if (free_bytes == 0 || length > free_bytes) return ZUMF_FS_NO_SPACE;
    uint8_t record[ofr::kSize];
    std::memcpy(record, found, sizeof record);
    if (const int16_t r = WriteFileData(handle, state, record, false, data, length, last_page, bitmap); r != ZUMF_OK)
        return r;
    uint8_t without_both[kMaxBitmapBytes];  // the new chain's pages used, the old one's free
    std::memcpy(without_both, bitmap, sizeof bitmap);
    // The old chain's pages were used while the new chain was placed, so the two never share one.
    for (int page = 0; page <= last_page; ++page)
        if (PageUsed(before, page) && !PageUsed(without_old, page)) SetPageUsed(without_both, page, false);

    uint8_t packet[kPageSize] = {};
    const int16_t packet_length = ReadDirectoryPage(handle, state, found[ofr::kEntryPage], packet);
    if (packet_length < 0) return packet_length;
    const int offset = found[ofr::kEntryOffset];
    if (offset < 0 || offset + kEntrySize > packet_length - 1) return ZUMF_FS_DAMAGED;
    packet[offset + entry::kStartPage] = record[ofr::kStartPage];
    packet[offset + entry::kPageCount] = static_cast<uint8_t>(PagesFor(length));

    CloseHandlesOn(slot_bytes, found);
    const uint8_t page = found[ofr::kEntryPage];
    if (page == 0 && (packet[control::kBitmapFlags] & control::kLocalBitmap)) {
        // The bitmap travels in the root page: one write switches the entry and the pages.
        PutLocalBitmap(packet, without_both, last_page);
        const int16_t r = WritePagePacketRetrying(handle, state, packet, page, packet_length);
        return r < 0 ? r : length;
    }
    // The new pages are marked used, then the entry names them, then the old pages are free: a
    // cut in between leaves the old or the new file and at most pages marked used for nothing.
    if (const int16_t r = WriteBitmap(handle, state, bitmap); r < 0) return r;
    if (const int16_t r = WritePagePacketRetrying(handle, state, packet, page, packet_length); r < 0) return r;
    if (const int16_t r = WriteBitmap(handle, state, without_both); r < 0) return r;
    return length;
}
