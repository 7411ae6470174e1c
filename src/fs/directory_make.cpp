// SPDX-License-Identifier: MIT
// Making and removing subdirectories of the current directory. A make is a file write of the new
// directory's first page, a remove a delete of its entry, both on the internal open-file record
// with the internal-call flag set so that the writer and the delete accept them.
#include <cstring>

#include "fs/file_structure.h"
#include "fs/layout.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf::fs {

namespace {

constexpr int16_t kMake = 0;
constexpr int16_t kRemove = 1;
constexpr int kEmptyDirectoryLength = kEntrySize + 1;  // ControlRecord and continuation byte

// Runs one inner call with the internal-call flag set, and gives record 4 back afterwards.
template <typename Call>
int16_t InternalCall(uint8_t *slot_bytes, uint8_t *record, Call call) {
    slot_bytes[slot::kInternalCall] = 1;
    const int16_t r = call();
    slot_bytes[slot::kInternalCall] = 0;
    record[ofr::kName] = 0;
    return r;
}

}  // namespace

}  // namespace zumf::fs

using namespace zumf;
using namespace zumf::fs;

extern "C" ZUMF32_EXPORT int16_t QXAPI QXDirectoryMR(int32_t handle, uint8_t *state, int16_t operation,
                                                     uint8_t *name) {
    FileAccess access;
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kSession, &access); r != ZUMF_OK) return r;
    uint8_t *slot_bytes = access.slot;
    if (QXPortSetup(handle) != 1) return ZUMF_FS_TRANSPORT_FAILED;
    if (name == nullptr || !ValidateName(name)) return ZUMF_FS_BAD_NAME;
    const uint8_t directory_page = CurrentDirectoryPage(handle, state);
    if (operation != kMake && operation != kRemove) return ZUMF_FS_NOT_ALLOWED;

    const int depth = slot_bytes[slot::kDirectoryDepth];
    if (operation == kMake && depth >= path::kMaxDepth) return ZUMF_FS_DEPTH_LIMIT;

    uint8_t *record = OpenFileRecord(slot_bytes, kInternalRecord);
    std::memset(record, 0, ofr::kSize);
    std::memcpy(record + ofr::kName, name, entry::kNameSize);
    record[ofr::kExtension] = kExtDirectory;
    record[ofr::kOpenMode] = ofr::kModeCreated;

    uint8_t found[ofr::kSize] = {};
    std::memcpy(found, record, ofr::kSize);
    const int16_t search = FindDirectoryEntry(handle, state, directory_page, found);

    if (operation == kMake) {
        // Only a directory of the same name is in the way; a failed search is left to the write.
        if (search >= 0) {
            record[ofr::kName] = 0;
            return ZUMF_FS_EXISTS;
        }
        uint8_t control_record[kEntrySize] = {control::kMarkerValue, control::kMarker2Value};
        if (depth == 0) {
            std::memcpy(control_record + control::kParentName, kRootName, entry::kNameSize);
            control_record[control::kParentPage] = 0;
        } else {
            const uint8_t *parent = PathEntry(slot_bytes, depth);
            std::memcpy(control_record + control::kParentName, parent + path::kName, entry::kNameSize);
            control_record[control::kParentPage] = parent[path::kFirstPage];
        }
        const int16_t r = InternalCall(slot_bytes, record, [&] {
            return QXWriteFile(handle, state, kInternalRecord, control_record, kEntrySize);
        });
        return r < 0 ? r : ZUMF_OK;
    }

    if (search < 0) {
        record[ofr::kName] = 0;
        return search;
    }
    uint8_t first_page = found[ofr::kStartPage];
    uint8_t packet[kPageSize] = {};
    const int16_t length = ReadPagePacketRetrying(handle, state, packet, kPacketKind, &first_page);
    if (length < 0) {
        record[ofr::kName] = 0;
        return length;
    }
    if (length != kEmptyDirectoryLength || ContinuationByte(packet, length) != kEndOfChain) {
        record[ofr::kName] = 0;
        return ZUMF_FS_DIR_NOT_EMPTY;
    }
    const int16_t r = InternalCall(slot_bytes, record, [&] { return QXDeleteFile(handle, state, record); });
    return r < 0 ? r : ZUMF_OK;
}
