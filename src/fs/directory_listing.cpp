// SPDX-License-Identifier: MIT
// Listing the current directory entry by entry, and reading or changing the current directory.
#include <cstring>

#include "fs/file_structure.h"
#include "fs/layout.h"
#include "net/bus_helpers.h"
#include "net/device_check.h"
#include "net/family_table.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf::fs {

namespace {

constexpr uint8_t kDot = '.';
constexpr uint8_t kRootReference = '\\';
// Names are padded with blanks, which is why QXChangeDirectory recognises "." by a blank in the
// second byte.
constexpr uint8_t kSelfName[4] = {'.', ' ', ' ', ' '};
constexpr uint8_t kParentName[4] = {'.', '.', ' ', ' '};

// Fills a synthetic "." or ".." entry naming a directory with the given first page.
int16_t FillDirectoryEntry(int32_t handle, uint8_t *state, uint8_t *listing, const uint8_t *name,
                           uint8_t first_page, uint8_t attribute) {
    std::memcpy(listing + ZUMF_FILE_ENTRY_NAME, name, entry::kNameSize);
    listing[ZUMF_FILE_ENTRY_EXTENSION] = kExtDirectory;
    listing[ZUMF_FILE_ENTRY_START_PAGE] = first_page;
    listing[ZUMF_FILE_ENTRY_PAGES] = 0;
    listing[ZUMF_FILE_ENTRY_ATTRIBUTE] = attribute;
    const int16_t r = ReadBitmap(handle, state, listing + ZUMF_FILE_ENTRY_BITMAP);
    // Any non-negative result of the bitmap read becomes ZUMF_OK, so callers need to test only for
    // a negative value.
    return r < 0 ? r : ZUMF_OK;
}

// The common start: the slot, a valid session and a readable device.
int16_t Admit(int32_t handle, uint8_t *state, uint8_t **slot_bytes) {
    FileAccess access;
    const int16_t r = AdmitFileCall(handle, state, FileCheck::kRead, &access);
    *slot_bytes = access.slot;
    return r;
}

// The directory state block (depth, path, RomCode) as one unit.
struct DirectoryState {
    // The bytes mirror the slot from kDirectoryStateBlock on. The slot offsets count from the
    // start of the slot, so the accessors subtract the start of the block.
    uint8_t bytes[slot::kDirectoryStateSize];
    uint8_t &depth() { return bytes[slot::kDirectoryDepth - slot::kDirectoryStateBlock]; }
    // Levels count from 1 to the depth. The root is depth 0 and has no path entry, so n must be at
    // least 1.
    uint8_t *level(int n) { return bytes + (slot::kCurrentPath - slot::kDirectoryStateBlock) + (n - 1) * path::kSize; }
};

}  // namespace

}  // namespace zumf::fs

using namespace zumf;
using namespace zumf::fs;

extern "C" ZUMF32_EXPORT int16_t QXAPI QXFirstFile(int32_t handle, uint8_t *state, uint8_t *listing) {
    uint8_t *slot_bytes = nullptr;
    const int16_t admitted = Admit(handle, state, &slot_bytes);
    if (admitted != 1) return admitted;
    if (listing == nullptr) return ZUMF_FS_BUFFER_TOO_SMALL;

    // The index is reset before anything can fail below, so after an error or an empty directory
    // QXNextFile starts from the beginning again.
    slot_bytes[slot::kListIndex] = 0;
    // The depth is read only after this call, an order that QXNextFile and QXChangeDirectory keep
    // too.
    CurrentDirectoryPage(handle, state);
    const int depth = slot_bytes[slot::kDirectoryDepth];
    // A subdirectory lists "." first, built from its path entry without a walk; the root has no
    // such entry and starts with its first stored one.
    if (depth > 0) {
        const uint8_t *current = PathEntry(slot_bytes, depth);
        const int16_t r =
            FillDirectoryEntry(handle, state, listing, kSelfName, current[path::kFirstPage], current[path::kAttribute]);
        if (r < 0) return r;
    } else {
        const int16_t r = WalkDirectory(handle, state, 1, listing);
        if (r == ZUMF_FS_NOT_FOUND) return ZUMF_NONE;
        if (r < 0) return r;
    }
    // The index counts the entries already handed out, so it is 1 from here on.
    slot_bytes[slot::kListIndex] = static_cast<uint8_t>(slot_bytes[slot::kListIndex] + 1);
    return ZUMF_FILE_ENTRY_RETURNED;
}

extern "C" ZUMF32_EXPORT int16_t QXAPI QXNextFile(int32_t handle, uint8_t *state, uint8_t *listing) {
    FileAccess session;
    // A session check is enough to look at the list index; the read check follows below or within
    // QXFirstFile.
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kSession, &session); r != ZUMF_OK) return r;
    uint8_t *slot_bytes = session.slot;
    // Index 0 means that no listing is under way, either because none was started or because the
    // last one reached its end. Calling on after ZUMF_NONE therefore begins the list anew.
    if (slot_bytes[slot::kListIndex] == 0) return QXFirstFile(handle, state, listing);

    const int16_t admitted = Admit(handle, state, &slot_bytes);
    if (admitted != 1) return admitted;
    if (listing == nullptr) return ZUMF_FS_BUFFER_TOO_SMALL;
    CurrentDirectoryPage(handle, state);

    const int depth = slot_bytes[slot::kDirectoryDepth];
    const int list_index = slot_bytes[slot::kListIndex];
    if (depth > 0 && list_index == 1) {
        // These defaults serve depth 1, where the parent is the root: its directory starts at page
        // 0 and it has no path entry to read an attribute from.
        uint8_t first_page = 0;
        uint8_t attribute = kAttributeNone;
        if (depth > 1) {
            const uint8_t *parent = PathEntry(slot_bytes, depth - 1);
            first_page = parent[path::kFirstPage];
            attribute = parent[path::kAttribute];
        }
        const int16_t r = FillDirectoryEntry(handle, state, listing, kParentName, first_page, attribute);
        if (r < 0) return r;
    } else {
        // In a subdirectory "." and ".." took the first two places.
        const int n = depth > 0 ? list_index - 1 : list_index + 1;
        // In the root, index 1 asks for stored entry 2, as QXFirstFile returned entry 1. In a
        // subdirectory, index 2 asks for stored entry 1.
        const int16_t r = WalkDirectory(handle, state, n, listing);
        if (r == ZUMF_FS_NOT_FOUND) {
            slot_bytes[slot::kListIndex] = 0;
            return ZUMF_NONE;
        }
        // The index is not advanced on an error, so the next call tries the same entry again.
        if (r < 0) return r;
    }
    slot_bytes[slot::kListIndex] = static_cast<uint8_t>(list_index + 1);
    return ZUMF_OK;
}

// Operation 1 reports the current path and operation 0 changes it. A change is worked out name by
// name on a copy of the directory state, which replaces the slot's state only once every name has
// been resolved.
extern "C" ZUMF32_EXPORT int16_t QXAPI QXChangeDirectory(int32_t handle, uint8_t *state, int16_t operation,
                                                          uint8_t *directory_path) {
    // A name whose first byte is 0 is refused before the bus is touched.
    if (operation == 0 && directory_path != nullptr)
        for (int i = 0; i < directory_path[ZUMF_DIRECTORY_PATH_COUNT]; ++i)
            if (directory_path[ZUMF_DIRECTORY_PATH_NAMES + 4 * i] == 0) return ZUMF_FS_BAD_NAME;
    uint8_t *slot_bytes = nullptr;
    const int16_t admitted = Admit(handle, state, &slot_bytes);
    if (admitted != 1) return admitted;
    CurrentDirectoryPage(handle, state);
    if (directory_path == nullptr) return ZUMF_FS_CHDIR_FAILED;

    const int depth_now = slot_bytes[slot::kDirectoryDepth];
    if (operation == 1) {
        directory_path[ZUMF_DIRECTORY_PATH_COUNT] = static_cast<uint8_t>(depth_now);
        directory_path[ZUMF_DIRECTORY_PATH_REFERENCE] = kRootReference;
        // Level 1 is the directory directly below the root, so the names come out from the root
        // downwards; at depth 0 none is written.
        for (int level = 1; level <= depth_now; ++level)
            std::memcpy(directory_path + ZUMF_DIRECTORY_PATH_NAMES + 4 * (level - 1),
                        PathEntry(slot_bytes, level) + path::kName, entry::kNameSize);
        return ZUMF_OK;
    }
    if (operation != 0) return ZUMF_FS_CHDIR_FAILED;

    // Work on a copy so that a failed change leaves the current directory as it was.
    DirectoryState work;
    std::memcpy(work.bytes, slot_bytes + slot::kDirectoryStateBlock, sizeof work.bytes);
    // A '.' reference resolves the names from the current directory, any other value from the
    // root.
    if (directory_path[ZUMF_DIRECTORY_PATH_REFERENCE] != kDot) work.depth() = 0;

    // Any number of names: "." and ".." keep the depth down; only the depth is limited.
    const int names = directory_path[ZUMF_DIRECTORY_PATH_COUNT];
    for (int i = 0; i < names; ++i) {
        const uint8_t *name = directory_path + ZUMF_DIRECTORY_PATH_NAMES + 4 * i;
        const int depth = work.depth();
        if (name[0] == kDot && name[1] == kDot) {
            if (depth == 0) return ZUMF_FS_CHDIR_FAILED;
            // Going up only lowers the depth. From depth 2, the names ".." and "A" lead to depth
            // 1, a search in the level 1 directory, and a new level 2 that overwrites the old one.
            work.depth() = static_cast<uint8_t>(depth - 1);
            continue;
        }
        if (name[0] == kDot && name[1] == ' ') continue;
        // The path holds 10 levels; a deeper one is refused before anything is written.
        if (depth >= path::kMaxDepth) return ZUMF_FS_CHDIR_FAILED;

        uint8_t search[ofr::kSize] = {};
        // FindDirectoryEntry converts only the stored names, so a lower-case letter left here
        // would never match.
        for (int k = 0; k < entry::kNameSize; ++k) search[ofr::kName + k] = UpperCase(name[k]);
        search[ofr::kExtension] = kExtDirectory;
        const uint8_t parent_page = depth == 0 ? 0 : work.level(depth)[path::kFirstPage];
        const int16_t r = FindDirectoryEntry(handle, state, parent_page, search);
        // A missing directory is reported as a failed change, while read errors and a damaged
        // chain keep their own codes.
        if (r == ZUMF_FS_NOT_FOUND) return ZUMF_FS_CHDIR_FAILED;
        if (r < 0) return r;

        uint8_t *level = work.level(depth + 1);
        std::memcpy(level + path::kName, search + ofr::kName, entry::kNameSize);
        // The next name in the list is searched from this page, so each level must be complete
        // before the depth is raised.
        level[path::kFirstPage] = search[ofr::kStartPage];
        level[path::kAttribute] = search[ofr::kAttribute];
        work.depth() = static_cast<uint8_t>(depth + 1);
    }

    // This is the only write to the slot's directory state before the RomCode is refreshed; every
    // error return lies above it.
    std::memcpy(slot_bytes + slot::kDirectoryStateBlock, work.bytes, sizeof work.bytes);
    uint8_t rom[ZUMF_ROM_SIZE];
    // The block just copied brought back the earlier RomCode, so the current one is stored after
    // it. If it cannot be read, the earlier one stays and the change still counts as done.
    if (ReadCurrentRom(handle, state, rom) == 1) std::memcpy(slot_bytes + slot::kDirectoryRom, rom, ZUMF_ROM_SIZE);
    return ZUMF_OK;
}
