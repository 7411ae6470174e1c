// SPDX-License-Identifier: MIT
// The on-device file structure and the file-structure records kept in the state buffer, as named
// offsets and small accessors. Every file of src/fs/ reads and writes these layouts through here.
#pragma once

#include <cstdint>

#include "net/bits.h"
#include "net/memory_traits.h"
#include "net/state_buffer.h"

namespace zumf::fs {

// ---- Pages and packets ----------------------------------------------------------------------
constexpr int kMaxPacketData = 29;  // 1 length byte + 29 data bytes + 2 CRC bytes = one page
constexpr int kPagePayload = 28;    // data bytes of a chained page; the 29th is the continuation byte
constexpr int kRawPageBuffer = 40;  // raw page bytes plus the 8 further bytes of types 6 and 10
constexpr int kRawExtraBytes = 8;
constexpr int kMaxBitmapBytes = 32;  // 256 pages
constexpr int kEndOfChain = 0;       // continuation byte of a chain's last page

// Continuation byte of a packet of `length` data bytes (length >= 1): its last data byte.
inline uint8_t ContinuationByte(const uint8_t *data, int length) { return data[length - 1]; }

// ---- Directories --------------------------------------------------------------------------------
constexpr int kEntrySize = 7;  // DirectoryEntry and ControlRecord
constexpr int kEntriesPerPage = 4;
constexpr int kEntriesOnFirstPage = 3;  // the ControlRecord takes the first place

// ControlRecord, shared bytes.
namespace control {
constexpr int kMarker = 0;  // 0xAA
constexpr int kMarker2 = 1;  // 0x00
constexpr uint8_t kMarkerValue = 0xAA;
constexpr uint8_t kMarker2Value = 0x00;
// Root record.
constexpr int kBitmapFlags = 2;
constexpr uint8_t kLocalBitmap = 0x80;  // bitmap kept in bytes 3-6 of this record
constexpr int kLocalBitmapBytes = 3;    // 4 bytes, pages 0-31
constexpr int kLocalBitmapSize = 4;
constexpr int kBitmapStart = 5;      // first page (or status page) of the bitmap
constexpr int kBitmapPageCount = 6;  // number of pages (or status pages) it occupies
constexpr int kMaxLocalBitmapLastPage = 32;
// Subdirectory record.
constexpr int kParentName = 2;  // 4 bytes; "ROOT" for the root
constexpr int kParentPage = 6;
}  // namespace control
constexpr uint8_t kRootName[4] = {'R', 'O', 'O', 'T'};

// True when a directory's first packet starts with a valid ControlRecord.
inline bool HasControlRecord(const uint8_t *data, int length) {
    return length >= kEntrySize && data[control::kMarker] == control::kMarkerValue &&
           data[control::kMarker2] == control::kMarker2Value;
}

// DirectoryEntry.
namespace entry {
constexpr int kName = 0;  // 4 bytes, upper case
constexpr int kNameSize = 4;
constexpr int kExtension = 4;  // bits 0-6 extension, bit 7 attribute flag
constexpr uint8_t kExtensionMask = 0x7F;
constexpr uint8_t kAttributeFlag = 0x80;
constexpr int kStartPage = 5;
constexpr int kPageCount = 6;  // 0 for directories and open add files
}  // namespace entry

// Extensions with a meaning of their own.
constexpr uint8_t kExtAddFile = 100;
constexpr uint8_t kExtCounterPage = 101;
constexpr uint8_t kExtShaPage = 102;
constexpr uint8_t kExtMaxFile = 102;
constexpr uint8_t kExtDirectory = 127;

// Attribute as reported to callers.
constexpr uint8_t kAttributeNone = 0;
constexpr uint8_t kAttributeFile = 1;
constexpr uint8_t kAttributeDirectory = 2;

// Names are compared in upper case, plain ASCII.
inline uint8_t UpperCase(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

// Reported attribute of a stored extension byte: 0, 1 (flag on a file) or 2 (flag on a directory).
inline uint8_t ReportedAttribute(uint8_t stored_extension) {
    if ((stored_extension & entry::kAttributeFlag) == 0) return kAttributeNone;
    return (stored_extension & entry::kExtensionMask) == kExtDirectory ? kAttributeDirectory : kAttributeFile;
}

// Whole entry records in front of the continuation byte of a packet of `length` bytes (the first
// page counts its ControlRecord among them).
inline int RecordsInPacket(int length) { return length > 0 ? (length - 1) / kEntrySize : 0; }

// ---- Add-file raw pages (extension 100, still open) -------------------------------------------
namespace addpage {
constexpr int kLength = 0;  // 0xFF while open
constexpr int kData = 1;    // 28 data bytes, positions 1-28
constexpr int kNext = 29;   // next page; 0xFF on the last page
constexpr int kCrc = 30;    // 2 bytes, 0xFF while open
constexpr uint8_t kOpen = 0xFF;
}  // namespace addpage

// ---- Page bitmap ------------------------------------------------------------------------------
// One bit per page, page p at bit p % 8 of byte p / 8; set = used.
inline bool PageUsed(const uint8_t *bitmap, int page) { return GetBit(bitmap, page) != 0; }
inline void SetPageUsed(uint8_t *bitmap, int page, bool used) { SetBit(bitmap, page, used); }
constexpr int kSmallEpromUsedShift = 4;  // types 2 and 4: status byte 0 bits 4-7, inverted

// How big the bitmap of a device with pages 0 to last_page is, in each of its places. A bitmap
// file page carries kPagePayload (28) bitmap bytes, the bits of pages 0-223: a device whose last
// page is 223 or less takes one page, a larger one two.
struct BitmapGeometry {
    int bytes;              // one bit per page
    int local_bytes;        // the part kept in the root record (a local bitmap)
    int file_pages;         // pages of a bitmap file, 1 or 2
    int first_page_bytes;   // bitmap bytes on the bitmap file's first page
    int second_page_bytes;  // and on its second page (0 with one page)
    int status_pages;       // status pages of a bitmap in EPROM status memory
};

constexpr BitmapGeometry BitmapGeometryOf(int last_page) {
    BitmapGeometry g{};
    g.bytes = (last_page + 1 + 7) / 8;
    g.local_bytes = g.bytes < control::kLocalBitmapSize ? g.bytes : control::kLocalBitmapSize;
    g.first_page_bytes = g.bytes < kPagePayload ? g.bytes : kPagePayload;
    g.second_page_bytes = g.bytes - g.first_page_bytes;
    g.file_pages = g.second_page_bytes > 0 ? 2 : 1;
    g.status_pages = (g.bytes + kStatusPageSize - 1) / kStatusPageSize;
    return g;
}

// ---- OpenFileRecord (five in the port slot; also the search record) -----------------------------
namespace ofr {
constexpr int kName = 0;  // 4 bytes; byte 0 != 0 = in use
constexpr int kExtension = 4;
constexpr int kStartPage = 5;
constexpr int kPageCount = 6;
constexpr int kAttribute = 7;
constexpr int kEntryPage = 8;
constexpr int kEntryOffset = 9;
constexpr int kOpenMode = 10;  // 1 opened for reading, 0 created for writing
constexpr int kPreviousPage = 11;
constexpr int kSize = slot::kOpenFileRecordSize;
constexpr uint8_t kModeCreated = 0;
constexpr uint8_t kModeOpened = 1;
}  // namespace ofr
constexpr int kFileHandles = 4;        // records 0-3
constexpr int kInternalRecord = 4;     // used only by directory make and remove

inline uint8_t *OpenFileRecord(uint8_t *port_slot, int index) {
    return port_slot + slot::kOpenFiles + index * ofr::kSize;
}

// ---- Current path (port slot) --------------------------------------------------------------------
namespace path {
constexpr int kName = 0;  // 4 bytes
constexpr int kFirstPage = 4;
constexpr int kAttribute = 5;
constexpr int kSize = slot::kPathEntrySize;
constexpr int kMaxDepth = 10;
}  // namespace path

// Path entry of level `level` (1 to 10).
inline uint8_t *PathEntry(uint8_t *port_slot, int level) {
    return port_slot + slot::kCurrentPath + (level - 1) * path::kSize;
}

// ---- Program job area (from state buffer byte 2499) -----------------------------------------------
namespace job {
constexpr int kRomCode = 0;  // 8 bytes
constexpr int kBitmap = 8;   // 32 bytes, current bitmap of the job
constexpr int kBitmapAtCreation = 40;  // 32 bytes
constexpr int kPageRecords = 72;
constexpr int kPageRecordSize = 35;
constexpr int kPageRecordCount = 256;
constexpr int kAreaSize = kPageRecords + kPageRecordSize * kPageRecordCount;  // 9032
}  // namespace job

// Page record fields.
namespace record {
constexpr int kFlags = 0;  // bits 0-6 kind, bit 7 programming begun
constexpr uint8_t kKindMask = 0x7F;
constexpr uint8_t kStarted = 0x80;
constexpr int kLength = 1;
constexpr int kData = 2;  // 29 bytes
constexpr int kTarget = 2;  // kind 2
constexpr int kMask = 31;   // 4 bytes
constexpr uint8_t kKindNone = 0;
constexpr uint8_t kKindPacket = 1;
constexpr uint8_t kKindRedirect = 2;
constexpr uint8_t kKindBytes = 3;
constexpr uint8_t kKindComplete = 4;
}  // namespace record

inline uint8_t *PageRecord(uint8_t *job_area, int page) {
    return job_area + job::kPageRecords + page * job::kPageRecordSize;
}

// A record with new packet contents pending whose programming has not begun: the only kind a
// bitmap change or a delete may still cancel.
inline bool IsCancellablePacketRecord(const uint8_t *page_record) {
    return (page_record[record::kFlags] & record::kKindMask) == record::kKindPacket &&
           (page_record[record::kFlags] & record::kStarted) == 0;
}

// The job area when a program job is pending for this buffer, else null.
inline uint8_t *PendingJobArea(int32_t handle, uint8_t *state) {
    uint8_t *flag = ProgramJobFlag(handle, state);
    if (flag == nullptr || *flag != 1) return nullptr;
    return ProgramJobArea(handle, state);
}

}  // namespace zumf::fs
