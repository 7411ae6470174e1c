// SPDX-License-Identifier: MIT
// Opening, reading and closing files, and the chain reader that follows a file's pages (also
// used, without copying, to give a deleted file's pages back to the bitmap).
#include <cstring>

#include "fs/file_structure.h"
#include "fs/layout.h"
#include "net/device_check.h"
#include "net/family_table.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf::fs {

namespace {

constexpr uint8_t kChainAttempts = 3;  // failed reads a page may take before the read gives up
constexpr int16_t kCountOnly = -1;     // ReadFileChain capacity: count the bytes, copy nothing

// An add file still open for appending: raw pages, 28 data bytes each, the next page in byte 29.
int16_t ReadOpenAddFile(int32_t handle, uint8_t *state, uint8_t start_page, int last_page, uint8_t *out,
                        int16_t capacity) {
    uint8_t raw[kRawPageBuffer] = {};
    uint8_t page = start_page;
    int total = 0;
    // A chain visits every page at most once; more pages mean it loops on a damaged device.
    for (int visited = 0; visited <= last_page; ++visited) {
        if (page > last_page) return ZUMF_FS_DAMAGED;
        const int16_t r = ReadRawPage(handle, state, raw, page);
        if (r < 0) return r;
        if (total + kPagePayload > capacity) return ZUMF_FS_BUFFER_TOO_SMALL;
        std::memcpy(out + total, raw + addpage::kData, kPagePayload);
        total += kPagePayload;
        if (raw[addpage::kNext] == addpage::kOpen) return static_cast<int16_t>(total);
        page = raw[addpage::kNext];
    }
    return ZUMF_FS_DAMAGED;
}

}  // namespace

int16_t ReadFileChain(int32_t handle, uint8_t *state, uint8_t *out, uint8_t start_page, uint8_t restart,
                      int16_t capacity, uint8_t *bitmap, uint8_t free_pending) {
    uint8_t *slot_bytes = FindPortSlot(handle, state);
    if (slot_bytes == nullptr) return ZUMF_SESSION_INVALID;
    uint8_t family_record[family::kRawSize] = {};
    if (GetFamilySpec(handle, state, family_record) != 1) return ZUMF_FS_DEVICE_UNUSABLE;
    const int last_page = family_record[family::kLastPage];
    const MemoryTraits &traits = TraitsOf(family_record[family::kMemoryType]);
    const bool copy = capacity != kCountOnly;
    if (copy && out == nullptr) return ZUMF_FS_BUFFER_TOO_SMALL;
    const int limit = static_cast<uint16_t>(capacity);
    // No file of this device holds more bytes than all its pages together.
    const int most_bytes = (last_page + 1) * kPagePayload;

    PortSlot chain{slot_bytes};
    if (restart != 0) {
        chain.set_chain_count(0);
        chain[slot::kChainPage] = start_page;
        chain[slot::kChainRetries] = kChainAttempts;
    }

    uint8_t data[kPageSize];
    for (int visited = 0; visited <= last_page; ++visited) {
        const uint8_t page = chain[slot::kChainPage];
        if (page > last_page) return ZUMF_FS_DAMAGED;

        // From the second page of a call on, the packet read may go on with the device's stream.
        if (visited > 0) chain[slot::kContinueRead] = 1;
        uint8_t read_page = page;  // the chain and the bitmap keep the allocated page number
        const int16_t r = ReadPagePacket(handle, state, data, kPacketKind, &read_page);
        chain[slot::kContinueRead] = 0;

        if (r == ZUMF_FS_BUS_ERROR || r == ZUMF_FS_TRANSPORT_FAILED || r == ZUMF_SESSION_INVALID) return r;
        if (r <= 0) {
            chain[slot::kChainRetries] = static_cast<uint8_t>(chain[slot::kChainRetries] - 1);
            return chain[slot::kChainRetries] != 0 ? kReadChainAgain : ZUMF_FS_DAMAGED;
        }
        chain[slot::kChainRetries] = kChainAttempts;

        const int bytes = r - 1;  // the last packet byte is the continuation byte
        const int count = chain.chain_count();
        if (count + bytes > most_bytes) return ZUMF_FS_DAMAGED;
        if (copy) {
            if (count + bytes > limit) return ZUMF_FS_BUFFER_TOO_SMALL;
            std::memcpy(out + count, data, static_cast<size_t>(bytes));
        }
        chain.set_chain_count(static_cast<uint16_t>(count + bytes));

        if (bitmap != nullptr) {
            // Pages of rewritable devices go back to the bitmap as the chain is followed.
            bool release = traits.reusable_pages;
            if (!release && free_pending != 0) {
                uint8_t *job_area = PendingJobArea(handle, state);
                release = job_area != nullptr && IsCancellablePacketRecord(PageRecord(job_area, page));
            }
            if (release) MarkBitmapPage(handle, state, page, 0, bitmap);
        }

        const uint8_t next = ContinuationByte(data, r);
        if (next == kEndOfChain) return static_cast<int16_t>(chain.chain_count());
        chain[slot::kChainPage] = next;
    }
    // More pages than the device has: the chain loops.
    return ZUMF_FS_DAMAGED;
}

// Reads a whole chain, calling the chain reader again while a page read failed and attempts
// remain. Every page allows three attempts; the bound only guards against a reader that keeps
// asking to be called again.
int16_t ReadWholeChain(int32_t handle, uint8_t *state, uint8_t *out, uint8_t start_page, int16_t capacity,
                       uint8_t *bitmap, uint8_t free_pending) {
    constexpr int kMostCalls = kChainAttempts * job::kPageRecordCount + 1;
    int16_t r = ReadFileChain(handle, state, out, start_page, 1, capacity, bitmap, free_pending);
    for (int calls = 1; r == kReadChainAgain && calls < kMostCalls; ++calls)
        r = ReadFileChain(handle, state, out, start_page, 0, capacity, bitmap, free_pending);
    return r == kReadChainAgain ? ZUMF_FS_DAMAGED : r;
}

}  // namespace zumf::fs

using namespace zumf;
using namespace zumf::fs;

extern "C" ZUMF32_EXPORT int16_t QXAPI QXOpenFile(int32_t handle, uint8_t *state, uint8_t *file_entry) {
    FileAccess access;
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kRead, &access); r != ZUMF_OK) return r;
    uint8_t *slot_bytes = access.slot;
    const uint8_t *family_record = access.family_record;

    if (file_entry == nullptr || !ValidateName(file_entry + ZUMF_FILE_ENTRY_NAME) ||
        (file_entry[ZUMF_FILE_ENTRY_EXTENSION] & entry::kExtensionMask) > kExtMaxFile)
        return ZUMF_FS_BAD_NAME;
    if (!ExtensionAllowed(file_entry[ZUMF_FILE_ENTRY_EXTENSION], family_record[family::kMemoryType]))
        return ZUMF_FS_DEVICE_UNUSABLE;

    const int16_t file_handle = FreeFileHandle(handle, state);
    if (file_handle < 0) return file_handle;
    const uint8_t directory_page = CurrentDirectoryPage(handle, state);

    uint8_t *record = OpenFileRecord(slot_bytes, file_handle);
    std::memcpy(record + ofr::kName, file_entry + ZUMF_FILE_ENTRY_NAME, entry::kNameSize);
    record[ofr::kExtension] = file_entry[ZUMF_FILE_ENTRY_EXTENSION] & entry::kExtensionMask;
    const int16_t found = FindDirectoryEntry(handle, state, directory_page, record);
    if (found < 0) {
        record[ofr::kName] = 0;
        return found;
    }
    record[ofr::kOpenMode] = ofr::kModeOpened;
    return file_handle;
}

extern "C" ZUMF32_EXPORT int16_t QXAPI QXReadFile(int32_t handle, uint8_t *state, int16_t file_handle,
                                                  uint8_t *buffer, int16_t capacity) {
    FileAccess access;
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kRead, &access); r != ZUMF_OK) return r;
    uint8_t *slot_bytes = access.slot;
    const uint8_t *family_record = access.family_record;

    const uint8_t *record = FileHandleRecord(slot_bytes, file_handle);
    if (record == nullptr) return ZUMF_FS_BAD_FILE_HANDLE;
    if (record[ofr::kName] == 0) return ZUMF_FS_HANDLE_NOT_IN_USE;
    if (record[ofr::kOpenMode] == ofr::kModeCreated) return ZUMF_FS_NOT_OPEN_FOR_READING;
    // -1 asks for the length alone; any other negative capacity holds nothing (taken as an
    // unsigned number it would let the read run far past the caller's buffer).
    if (capacity < kCountOnly || (buffer == nullptr && capacity != kCountOnly)) return ZUMF_FS_BUFFER_TOO_SMALL;

    const uint8_t extension = record[ofr::kExtension];
    const uint8_t start_page = record[ofr::kStartPage];
    if (extension == kExtAddFile && record[ofr::kPageCount] == 0) {
        if (buffer == nullptr) return ZUMF_FS_BUFFER_TOO_SMALL;
        return ReadOpenAddFile(handle, state, start_page, family_record[family::kLastPage], buffer, capacity);
    }

    if (extension == kExtCounterPage || extension == kExtShaPage) {
        // The file bytes, then the 8 bytes the device sends after the page.
        if (buffer == nullptr) return ZUMF_FS_BUFFER_TOO_SMALL;
        uint8_t raw[kRawPageBuffer] = {};
        const int16_t r = ReadRawPage(handle, state, raw, start_page);
        if (r < 0) return r;
        if (r < kRawPageBuffer) return ZUMF_FS_DEVICE_UNUSABLE;  // this device sends no further bytes
        const int length = raw[0];
        if (length > kMaxPacketData || length + kRawExtraBytes - 1 > capacity) return ZUMF_FS_BUFFER_TOO_SMALL;
        if (length < 1) return ZUMF_FS_DAMAGED;
        std::memcpy(buffer + length - 1, raw + kPageSize, kRawExtraBytes);
    }

    uint8_t scratch_bitmap[kMaxBitmapBytes] = {};
    return ReadWholeChain(handle, state, buffer, start_page, capacity, scratch_bitmap, 0);
}

extern "C" ZUMF32_EXPORT int16_t QXAPI QXCloseFile(int32_t handle, uint8_t *state, int16_t file_handle) {
    FileAccess access;
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kSession, &access); r != ZUMF_OK) return r;
    uint8_t *record = FileHandleRecord(access.slot, file_handle);
    if (record == nullptr || record[ofr::kName] == 0) return ZUMF_FS_BAD_FILE_HANDLE;
    record[ofr::kName] = 0;
    return ZUMF_OK;
}
