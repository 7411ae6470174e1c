// SPDX-License-Identifier: MIT
// Internal operations of the file structure, shared by its files. Every exported file function
// is built from these and from the transport calls.
#pragma once

#include <cstdint>

#include "net/family_table.h"

namespace zumf::fs {

// ---- Packet cache (packet_cache.cpp) --------------------------------------------------------
constexpr uint8_t kNoCacheSlot = 0xFF;  // no slot, no bucket, end of a chain
constexpr uint8_t kCacheStatusFlag = 0x80;    // LengthFlags bit 7: status-page entry
constexpr uint8_t kCacheRedirectFlag = 0x40;  // LengthFlags bit 6: redirection entry
constexpr uint8_t kCacheLengthMask = 0x1F;
// The port of an entry is a session handle's low byte (port type, port number); kAnyPort reads
// an entry whatever port stored it.
constexpr int kAnyPort = -1;
inline int CachePortOf(int32_t handle) { return handle & 0xFF; }

uint8_t CacheHash(const uint8_t *rom, uint8_t page);
void CacheReset();
// The slot of a key, stale or not, to update or remove it; copies nothing.
uint8_t CacheFind(const uint8_t *rom, uint8_t page, uint8_t status_flag);
// The slot of a fresh entry, with its data and length/flags copied out; a stale entry met on the
// way is removed and the lookup ends there. An entry stored through another port than `port` is
// not served.
uint8_t CacheRead(const uint8_t *rom, uint8_t page, uint8_t status_flag, uint8_t *buffer, uint8_t *length_flags,
                  int port = kAnyPort);
// CacheRead with drop_stale, else CacheFind.
uint8_t CacheLookup(const uint8_t *rom, uint8_t page, uint8_t status_flag, int drop_stale, uint8_t *buffer,
                    uint8_t *length_flags);
uint8_t CacheStore(const uint8_t *rom, uint8_t page, const uint8_t *data, uint8_t length_flags,
                   int port = kAnyPort);
// Removes every entry stored through the port: a session starts there, and what an earlier
// session read may have been changed by another program since.
void CacheDropPort(int port);
uint8_t CacheAllocate(uint8_t bucket);
uint8_t CacheRemove(uint8_t slot);

// ---- Admission (admission.cpp) -------------------------------------------------------------
enum class FileCheck { kSession, kRead, kWrite };

// What an admitted call works on: the port slot and the current device's family record.
struct FileAccess {
    uint8_t *slot = nullptr;
    uint8_t family_record[family::kRawSize] = {};
    int last_page() const { return family_record[family::kLastPage]; }
    int memory_type() const { return family_record[family::kMemoryType]; }
};

// The port slot, the session, then (kRead, kWrite) the device check: 1, or the file structure's
// code (the device check's codes translated by FsResultOfDeviceCheck).
int16_t AdmitFileCall(int32_t handle, uint8_t *state, FileCheck check, FileAccess *access);
// The device check's codes as file structure codes: -200 stays, -2 (no usable memory device) is
// -2, -21 (no program job for this EPROM device) is -21, -17 (port not ready) is -17.
int16_t FsResultOfDeviceCheck(int16_t net_result);
// The open-file record of a file handle (0-3, and 4 while the directory make or remove runs),
// or null when the handle is out of range.
uint8_t *FileHandleRecord(uint8_t *slot_bytes, int16_t file_handle);

// ---- Page access (page_access.cpp) -------------------------------------------------------------
constexpr uint8_t kPacketKind = 0;
constexpr uint8_t kStatusKind = 0x80;
constexpr int kReadRetries = 4;   // ReadPagePacket calls while it returns -3
constexpr int kWriteRetries = 6;  // WritePagePacket calls while it returns -11

// The transport may write a few bytes past the page; reads land in a buffer of this size first.
constexpr int kTransportBuffer = 64;

// The exported transport call whose negative result is being folded.
enum class TransportCall { kPacketRead, kPacketWrite, kRawRead, kProgramming };
// Folds a transport result into the file structure's few codes: counts pass unchanged, -200
// stays, a CRC or echo error is a bus error (-1); then per call: a packet read's failed, too
// long or redirected page is damage (-3); a raw read's unserved device is unusable (-2) and its
// failure damage (-3); a packet write's failure is -11; programming fails as not allowed (-13).
// Everything else is a transport failure (-17).
int16_t FoldTransportResult(int16_t r, TransportCall call);
// A raw data page as the device holds it (no job shadow, no cache), the read repeated while the
// transport answers -4, 4 calls at most; the transport's result.
int16_t ReadDevicePage(int32_t handle, uint8_t *state, uint8_t page, uint8_t *raw);

uint8_t CurrentDirectoryPage(int32_t handle, uint8_t *state);
// The page's packet (kind kPacketKind) or status page (kStatusKind), following redirections; the
// page number is only read: chains, entries and the bitmap keep the allocated page.
int16_t ReadPagePacket(int32_t handle, uint8_t *state, uint8_t *buffer, uint8_t kind, const uint8_t *page);
int16_t WritePagePacket(int32_t handle, uint8_t *state, const uint8_t *data, uint8_t page, int length);
int16_t ReadRawPage(int32_t handle, uint8_t *state, uint8_t *buffer, uint8_t page);
// The retry loops every caller uses.
int16_t ReadPagePacketRetrying(int32_t handle, uint8_t *state, uint8_t *buffer, uint8_t kind, const uint8_t *page);
int16_t WritePagePacketRetrying(int32_t handle, uint8_t *state, const uint8_t *data, uint8_t page, int length);

// ---- Directory and bitmap (directory.cpp, bitmap.cpp) ------------------------------------------
int16_t FindDirectoryEntry(int32_t handle, uint8_t *state, uint8_t first_page, uint8_t *record);
int16_t WalkDirectory(int32_t handle, uint8_t *state, int index, uint8_t *listing);
// Reads a directory page's packet; its entries are whole 7-byte records before the continuation
// byte. Returns the packet length or a negative code.
int16_t ReadDirectoryPage(int32_t handle, uint8_t *state, uint8_t page, uint8_t *packet);
int16_t ReadBitmap(int32_t handle, uint8_t *state, uint8_t *bitmap);
int16_t WriteBitmap(int32_t handle, uint8_t *state, const uint8_t *bitmap);
// Writes a bitmap file from its first page: one page, or two with `second` named in the first
// page's continuation byte. With first_page_written the first page already holds these bytes and
// only the second is written.
int16_t WriteBitmapFile(int32_t handle, uint8_t *state, uint8_t first, uint8_t second, int last_page,
                        const uint8_t *bitmap, bool first_page_written);
// Puts a local bitmap (the part of it the root record holds) into the root record's packet data.
void PutLocalBitmap(uint8_t *root, const uint8_t *bitmap, int last_page);
int16_t MarkBitmapPage(int32_t handle, uint8_t *state, int page, int used, uint8_t *bitmap);
void FindFreePages(const uint8_t *bitmap, uint8_t *first_free, uint8_t *second_free, int last_page);
int16_t FreeSpace(int32_t handle, uint8_t *state, uint8_t *bitmap);
int16_t FreeFileHandle(int32_t handle, uint8_t *state);
bool ValidateName(uint8_t *name);
// Whether two records that begin with a name and an extension (open-file and search records,
// directory and caller's entries) name the same file.
bool SameFile(const uint8_t *a, const uint8_t *b);
// Closes every file handle of the slot open on file (a record as SameFile takes): a handle left
// open on a deleted or terminated file would go on using pages that are free from then on.
void CloseHandlesOn(uint8_t *slot_bytes, const uint8_t *file);
// Whether a memory type carries files of an extension with a meaning of its own (add files,
// counter and SHA pages).
bool ExtensionAllowed(uint8_t extension, int memory_type);
// No page: what the page finders answer when every page is taken.
constexpr uint8_t kNoPage = 0xFF;
// The lowest free page of a bitmap, or kNoPage.
uint8_t LowestFreePage(const uint8_t *bitmap, int last_page);
// The current directory's last page (*page) and its packet, whose entries must be whole records:
// where a new entry goes. The packet length or a negative code.
int16_t ReadLastDirectoryPage(int32_t handle, uint8_t *state, uint8_t *packet, uint8_t *page);
// Adds a directory entry (7 bytes) to the directory's last page packet, or, when that packet is
// full, to a new directory page written now and linked from it; marks the new page in bitmap.
// The caller writes the packet (its length updated) afterwards.
int16_t AppendDirectoryEntry(int32_t handle, uint8_t *state, const uint8_t *record, uint8_t *packet,
                             int *packet_length, uint8_t *bitmap, int last_page);

// ---- File chains (file_read.cpp) ------------------------------------------------------------
// ReadFileChain's "a page read failed and attempts remain: call again", a value no result code
// has, so that it never leaves the file structure.
constexpr int16_t kReadChainAgain = INT16_MIN;
int16_t ReadFileChain(int32_t handle, uint8_t *state, uint8_t *out, uint8_t start_page, uint8_t restart,
                      int16_t capacity, uint8_t *bitmap, uint8_t free_pending);
// ReadFileChain from the start page, called again while a page read failed and attempts remain.
int16_t ReadWholeChain(int32_t handle, uint8_t *state, uint8_t *out, uint8_t start_page, int16_t capacity,
                       uint8_t *bitmap, uint8_t free_pending);

}  // namespace zumf::fs
