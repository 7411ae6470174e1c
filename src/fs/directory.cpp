// SPDX-License-Identifier: MIT
// Directory search and walk over a directory's page chain.
#include <cstring>

#include "fs/file_structure.h"
#include "fs/layout.h"
#include "net/family_table.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf::fs {

namespace {

// Last page of the current device; a directory chain visits at most last page + 1 pages, so a
// chain that loops on a damaged device ends there. Without a family record every page number
// may occur.
int LastPage(int32_t handle, uint8_t *state) {
    uint8_t family_record[family::kRawSize] = {};
    // With 0xFF no uint8_t page number can fail the callers' page > last_page test, so a looping
    // chain is then cut off by the visit count, after 256 pages.
    if (GetFamilySpec(handle, state, family_record) != 1) return 0xFF;
    return family_record[family::kLastPage];
}

bool NameMatches(const uint8_t *stored, const uint8_t *name) {
    // Only the stored side goes through UpperCase, so the caller has to pass a name that is
    // already in upper case; QXChangeDirectory converts its names for this reason.
    for (int i = 0; i < entry::kNameSize; ++i)
        if (UpperCase(stored[i]) != name[i]) return false;
    return true;
}

// Copies a stored DirectoryEntry into bytes 0-7 of a search or listing record.
void FillFromEntry(uint8_t *out, const uint8_t *stored) {
    std::memcpy(out + ofr::kName, stored + entry::kName, entry::kNameSize);
    // One stored byte holds both the extension and the attribute flag, so it is masked here and
    // passed whole to ReportedAttribute below.
    out[ofr::kExtension] = stored[entry::kExtension] & entry::kExtensionMask;
    out[ofr::kStartPage] = stored[entry::kStartPage];
    out[ofr::kPageCount] = stored[entry::kPageCount];
    out[ofr::kAttribute] = ReportedAttribute(stored[entry::kExtension]);
}

}  // namespace

// The search record is input and output: its name and extension select the entry, and a match
// overwrites it with the stored data and the entry's position. On failure it stays as it was. A
// hit returns a page number, 0 or above, so callers tell it from an error by the sign.
int16_t FindDirectoryEntry(int32_t handle, uint8_t *state, uint8_t first_page, uint8_t *search) {
    if (FindPortSlot(handle, state) == nullptr || search == nullptr) return ZUMF_SESSION_INVALID;
    const int last_page = LastPage(handle, state);
    uint8_t data[kPageSize];
    uint8_t page = first_page;
    uint8_t previous = first_page;
    for (int visited = 0; visited <= last_page; ++visited) {
        if (page > last_page) return ZUMF_FS_DAMAGED;
        uint8_t read_page = page;  // entries name the allocated page, not a replacement
        const int16_t length = ReadPagePacketRetrying(handle, state, data, kPacketKind, &read_page);
        if (length == 0) return ZUMF_FS_DAMAGED;
        if (length < 0) return length;

        int offset = 0;
        // Only the first page of a chain starts with a ControlRecord; on later pages the entries
        // begin at offset 0.
        if (page == first_page) {
            if (!HasControlRecord(data, length)) return ZUMF_FS_DAMAGED;
            offset = kEntrySize;
        }
        // The last byte of the packet is the continuation byte, hence length - 1.
        for (; offset + kEntrySize <= length - 1; offset += kEntrySize) {
            const uint8_t *stored = data + offset;
            if (!NameMatches(stored + entry::kName, search + ofr::kName) ||
                (stored[entry::kExtension] & entry::kExtensionMask) != search[ofr::kExtension])
                continue;
            FillFromEntry(search, stored);
            search[ofr::kEntryPage] = page;
            search[ofr::kEntryOffset] = static_cast<uint8_t>(offset);
            // For a hit on the first page this is the first page itself. QXDeleteFile relies on it
            // to find the page that takes over the continuation byte when a later page is emptied.
            search[ofr::kPreviousPage] = previous;
            return page;
        }
        previous = page;
        page = ContinuationByte(data, length);
        if (page == kEndOfChain) return ZUMF_FS_NOT_FOUND;
    }
    return ZUMF_FS_DAMAGED;
}

int16_t ReadDirectoryPage(int32_t handle, uint8_t *state, uint8_t page, uint8_t *packet) {
    // The read gets the address of this function's own copy of page, so the caller's page number
    // stays unchanged for the write that follows.
    const int16_t length = ReadPagePacketRetrying(handle, state, packet, kPacketKind, &page);
    if (length < 0) return length;
    // A directory page is whole records plus one continuation byte. Callers edit the packet and
    // write it back, so any other length is refused here.
    if (length < 1 || (length - 1) % kEntrySize != 0) return ZUMF_FS_DAMAGED;
    return length;
}

// The index counts entries from 1 across the whole chain, without the ControlRecord. An index of
// -1 asks instead for the page where an entry can be added, and leaves the listing without a name.
int16_t WalkDirectory(int32_t handle, uint8_t *state, int index, uint8_t *listing) {
    if (FindPortSlot(handle, state) == nullptr || QXValidSession(handle) != 1 || listing == nullptr)
        return ZUMF_SESSION_INVALID;
    listing[ofr::kName] = 0;
    if (index < 1 && index != -1) return ZUMF_FS_NOT_FOUND;
    const int last_page = LastPage(handle, state);

    uint8_t data[kPageSize];
    uint8_t page = CurrentDirectoryPage(handle, state);
    int counted = 0;
    bool first = true;
    bool chain_ended = false;
    bool found = false;
    for (int visited = 0;; ++visited) {
        if (visited > last_page || page > last_page) return ZUMF_FS_DAMAGED;
        uint8_t read_page = page;
        const int16_t length = ReadPagePacketRetrying(handle, state, data, kPacketKind, &read_page);
        if (length == 0) return ZUMF_FS_DAMAGED;
        if (length < 0) return length;

        int skip = 0;
        if (first) {
            if (!HasControlRecord(data, length)) return ZUMF_FS_DAMAGED;
            skip = 1;
            first = false;
        }
        const uint8_t next = ContinuationByte(data, length);
        if (index == -1) {
            // A packet below the maximum still has room; the last page of the chain is returned
            // even when it is full.
            if (length < kMaxPacketData || next == kEndOfChain) return page;
        } else {
            // A first page of only a ControlRecord and no continuation byte holds no entry.
            const int entries = RecordsInPacket(length) > skip ? RecordsInPacket(length) - skip : 0;
            if (counted + entries >= index) {
                // On the first page with index 1 this is 1 - 0 + 1 - 1 = 1, the record behind the
                // ControlRecord. With 3 entries counted before a later page, index 4 gives 4 - 3 +
                // 0 - 1 = 0, its first record.
                FillFromEntry(listing, data + (index - counted + skip - 1) * kEntrySize);
                found = true;
                break;
            }
            counted += entries;
        }
        page = next;
        if (page == kEndOfChain) {
            chain_ended = true;
            break;
        }
    }

    // The bitmap is also read after the chain has ended, but not-found then takes precedence over
    // its result.
    const int16_t bitmap = ReadBitmap(handle, state, listing + ZUMF_FILE_ENTRY_BITMAP);
    if (listing[ofr::kName] == 0) {
        if (chain_ended || !found) return ZUMF_FS_NOT_FOUND;
        return bitmap == 0 ? ZUMF_FS_DAMAGED : bitmap;
    }
    if (bitmap < 0) return bitmap;
    return page;
}

}  // namespace zumf::fs
