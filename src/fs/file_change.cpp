// SPDX-License-Identifier: MIT
// Changes to existing entries of the current directory: delete (entry removed, pages given back
// to the bitmap), attribute bit set or cleared, and rename of a file opened for reading.
#include <cstring>

#include "fs/file_structure.h"
#include "fs/layout.h"
#include "net/device_check.h"
#include "net/family_table.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf::fs {

namespace {

// A search record for the name and extension of a caller's entry (already validated).
void SearchFor(const uint8_t *name, uint8_t extension, uint8_t *search) {
    std::memset(search, 0, ofr::kSize);
    std::memcpy(search + ofr::kName, name, entry::kNameSize);
    search[ofr::kExtension] = extension & entry::kExtensionMask;
}

// True when a whole entry lies at offset in front of the continuation byte.
bool EntryInPacket(int offset, int length) { return offset >= 0 && offset + kEntrySize <= length - 1; }

// Gives the pages of an open add file back: pages with appended bytes still pending in the job
// drop them, and those that were free when the job began are free again.
int16_t FreeAddFilePages(int32_t handle, uint8_t *state, uint8_t start_page, int last_page, uint8_t *bitmap) {
    uint8_t raw[kRawPageBuffer];
    uint8_t page = start_page;
    for (int visited = 0; visited <= last_page; ++visited) {
        if (page > last_page) return ZUMF_FS_DAMAGED;
        const int16_t r = ReadRawPage(handle, state, raw, page);
        if (r < 0) return r;
        if (uint8_t *job_area = PendingJobArea(handle, state)) {
            uint8_t *pending = PageRecord(job_area, page);
            if (pending[record::kFlags] == record::kKindBytes) {
                std::memset(pending, 0, job::kPageRecordSize);
                if (!PageUsed(job_area + job::kBitmapAtCreation, page)) SetPageUsed(bitmap, page, false);
            }
        }
        if (raw[addpage::kNext] == addpage::kOpen) return ZUMF_OK;
        page = raw[addpage::kNext];
    }
    return ZUMF_FS_DAMAGED;
}

}  // namespace

}  // namespace zumf::fs

using namespace zumf;
using namespace zumf::fs;

extern "C" ZUMF32_EXPORT int16_t QXAPI QXDeleteFile(int32_t handle, uint8_t *state, uint8_t *file_entry) {
    FileAccess access;
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kWrite, &access); r != ZUMF_OK) return r;
    uint8_t *slot_bytes = access.slot;
    const uint8_t *family_record = access.family_record;
    const int last_page = family_record[family::kLastPage];

    if (file_entry == nullptr || !ValidateName(file_entry + ZUMF_FILE_ENTRY_NAME)) return ZUMF_FS_BAD_NAME;
    const uint8_t extension = file_entry[ZUMF_FILE_ENTRY_EXTENSION] & entry::kExtensionMask;
    // Directories go only through the directory remove.
    if (extension == kExtDirectory && slot_bytes[slot::kInternalCall] == 0) return ZUMF_FS_BAD_NAME;
    if (extension == kExtAddFile && !TraitsOf(access.memory_type()).eprom)
        return ZUMF_FS_DEVICE_UNUSABLE;

    uint8_t found[ofr::kSize];
    SearchFor(file_entry + ZUMF_FILE_ENTRY_NAME, extension, found);
    const int16_t entry_page = FindDirectoryEntry(handle, state, CurrentDirectoryPage(handle, state), found);
    if (entry_page < 0) return entry_page;
    if (found[ofr::kAttribute] == kAttributeFile && extension != kExtDirectory) return ZUMF_FS_READ_ONLY;

    CloseHandlesOn(slot_bytes, found);

    uint8_t bitmap[kMaxBitmapBytes] = {};
    if (const int16_t r = ReadBitmap(handle, state, bitmap); r < 0) return r;
    if (extension == kExtAddFile && found[ofr::kPageCount] == 0) {
        if (const int16_t r = FreeAddFilePages(handle, state, found[ofr::kStartPage], last_page, bitmap); r < 0)
            return r;
    } else if (const int16_t r = ReadWholeChain(handle, state, nullptr, found[ofr::kStartPage], -1, bitmap, 1);
               r < 0) {
        return r;
    }

    uint8_t packet[kPageSize] = {};
    int16_t length = ReadDirectoryPage(handle, state, found[ofr::kEntryPage], packet);
    if (length < 0) return length;
    const int offset = found[ofr::kEntryOffset];
    if (!EntryInPacket(offset, length)) return ZUMF_FS_DAMAGED;

    uint8_t page_to_write = found[ofr::kEntryPage];
    if (length / kEntrySize == 1) {
        // The page held only this entry: the previous page takes over its continuation byte and
        // the page is given up.
        const uint8_t next = ContinuationByte(packet, length);
        page_to_write = found[ofr::kPreviousPage];
        length = ReadDirectoryPage(handle, state, page_to_write, packet);
        if (length < 0) return length;
        packet[length - 1] = next;
        MarkBitmapPage(handle, state, found[ofr::kEntryPage], 0, bitmap);
    } else {
        // The entries behind it and the continuation byte move down.
        std::memmove(packet + offset, packet + offset + kEntrySize, static_cast<size_t>(length - offset - kEntrySize));
        length = static_cast<int16_t>(length - kEntrySize);
    }
    if (const int16_t r = WritePagePacketRetrying(handle, state, packet, page_to_write, length); r < 0) return r;
    return WriteBitmap(handle, state, bitmap);
}

extern "C" ZUMF32_EXPORT int16_t QXAPI QXAttribute(int32_t handle, uint8_t *state, int16_t attribute,
                                                   uint8_t *file_entry) {
    FileAccess access;
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kWrite, &access); r != ZUMF_OK) return r;

    if (file_entry == nullptr || !ValidateName(file_entry + ZUMF_FILE_ENTRY_NAME)) return ZUMF_FS_BAD_NAME;
    const uint8_t extension = file_entry[ZUMF_FILE_ENTRY_EXTENSION] & entry::kExtensionMask;
    const int16_t allowed = extension == kExtDirectory ? kAttributeDirectory : kAttributeFile;
    if (attribute != kAttributeNone && attribute != allowed) return ZUMF_FS_NOT_ALLOWED;

    uint8_t found[ofr::kSize];
    SearchFor(file_entry + ZUMF_FILE_ENTRY_NAME, extension, found);
    const int16_t entry_page = FindDirectoryEntry(handle, state, CurrentDirectoryPage(handle, state), found);
    if (entry_page < 0) return entry_page;
    if (found[ofr::kAttribute] == attribute) return ZUMF_OK;

    uint8_t packet[kPageSize] = {};
    const int16_t length = ReadDirectoryPage(handle, state, found[ofr::kEntryPage], packet);
    if (length < 0) return length;
    const int offset = found[ofr::kEntryOffset];
    if (!EntryInPacket(offset, length)) return ZUMF_FS_DAMAGED;
    uint8_t &stored = packet[offset + entry::kExtension];
    stored = attribute != kAttributeNone ? static_cast<uint8_t>(stored | entry::kAttributeFlag)
                                         : static_cast<uint8_t>(stored & entry::kExtensionMask);
    return WritePagePacketRetrying(handle, state, packet, found[ofr::kEntryPage], length);
}

extern "C" ZUMF32_EXPORT int16_t QXAPI QXReNameFile(int32_t handle, uint8_t *state, int16_t file_handle,
                                                    uint8_t *file_entry) {
    FileAccess access;
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kWrite, &access); r != ZUMF_OK) return r;
    uint8_t *slot_bytes = access.slot;
    uint8_t *record = FileHandleRecord(slot_bytes, file_handle);
    if (record == nullptr) return ZUMF_FS_BAD_FILE_HANDLE;

    if (file_entry == nullptr || !ValidateName(file_entry + ZUMF_FILE_ENTRY_NAME)) return ZUMF_FS_BAD_NAME;
    // An add file keeps its extension; no other file may take it.
    const uint8_t extension = file_entry[ZUMF_FILE_ENTRY_EXTENSION];
    const bool was_add_file = (record[ofr::kExtension] & entry::kExtensionMask) == kExtAddFile;
    if (extension > kExtAddFile || (extension == kExtAddFile) != was_add_file) return ZUMF_FS_BAD_NAME;
    if (record[ofr::kName] == 0) return ZUMF_FS_HANDLE_NOT_IN_USE;
    if (record[ofr::kOpenMode] == ofr::kModeCreated) return ZUMF_FS_NOT_FOUND;

    uint8_t found[ofr::kSize];
    SearchFor(file_entry + ZUMF_FILE_ENTRY_NAME, extension, found);
    const int16_t existing = FindDirectoryEntry(handle, state, CurrentDirectoryPage(handle, state), found);
    if (existing >= 0) {
        record[ofr::kName] = 0;
        return ZUMF_FS_EXISTS;
    }
    if (existing != ZUMF_FS_NOT_FOUND) return existing;

    // The entry is found again by the handle's name: the page and offset noted at open go stale
    // when a delete in the directory moves the entries behind it. The start page tells the
    // handle's own file from a later one of the same name.
    uint8_t own[ofr::kSize];
    SearchFor(record + ofr::kName, record[ofr::kExtension], own);
    const int16_t where = FindDirectoryEntry(handle, state, CurrentDirectoryPage(handle, state), own);
    if (where < 0) return where;
    if (own[ofr::kStartPage] != record[ofr::kStartPage]) return ZUMF_FS_NOT_FOUND;

    uint8_t packet[kPageSize] = {};
    const int16_t length = ReadDirectoryPage(handle, state, own[ofr::kEntryPage], packet);
    if (length < 0) return length;
    const int offset = own[ofr::kEntryOffset];
    if (!EntryInPacket(offset, length)) return ZUMF_FS_DAMAGED;
    std::memcpy(packet + offset + entry::kName, file_entry + ZUMF_FILE_ENTRY_NAME, entry::kNameSize);
    packet[offset + entry::kExtension] =
        own[ofr::kAttribute] != kAttributeNone ? static_cast<uint8_t>(extension | entry::kAttributeFlag) : extension;
    const int16_t r = WritePagePacketRetrying(handle, state, packet, own[ofr::kEntryPage], length);
    if (r != ZUMF_OK) return r;
    // Other handles on the file follow it to its new name, so that a later delete closes them.
    for (int i = 0; i < kFileHandles; ++i) {
        uint8_t *other = OpenFileRecord(slot_bytes, i);
        if (i == file_handle || other[ofr::kName] == 0 || !SameFile(other, own) ||
            other[ofr::kStartPage] != own[ofr::kStartPage])
            continue;
        std::memcpy(other + ofr::kName, file_entry + ZUMF_FILE_ENTRY_NAME, entry::kNameSize);
        other[ofr::kExtension] = extension;
    }
    record[ofr::kName] = 0;
    return ZUMF_OK;
}
