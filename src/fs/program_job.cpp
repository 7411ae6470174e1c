// SPDX-License-Identifier: MIT
// Program jobs for EPROM devices. Creating a job opens the job area of the state buffer for the
// selected device; while it is pending the file operations record their page writes there.
// Running it programs every recorded page in one pass: new pages in place, pages that already
// hold data moved to a free page through a redirection byte, single add-file bytes, and the
// used-page marks in status memory.
#include <cstring>

#include "fs/file_structure.h"
#include "fs/layout.h"
#include "net/bus_helpers.h"
#include "net/crc.h"
#include "net/device_check.h"
#include "net/family_table.h"
#include "net/state_buffer.h"
#include "transport/eprom_programming.h"
#include "zumf32.h"

namespace zumf::fs {

namespace {

// A run that has not reached the last page after this many passes is taken as stuck.
constexpr int kMaxPasses = 20480;
// Every run starts at full bits per pulse; a reduction made by one programming call holds for the
// rest of the run.
constexpr int16_t kInitialBitsPerPulse = 8;
constexpr int kMaxPages = job::kPageRecordCount;
constexpr int16_t kDataMemory = 0;
constexpr int16_t kStatusMemory = 1;
constexpr int16_t kAcceptCleared = 1;
constexpr int16_t kRefuseCleared = 0;

// Status memory of memory types 2 and 4: byte 0 holds the used bits (4-7) and the write-protect
// bits (0-3) of the four pages, byte p + 1 the redirection byte of page p.
constexpr int kSmallUsedShift = kSmallEpromUsedShift;
constexpr uint8_t kSmallWriteProtectBits = 0x0F;
constexpr int kSmallRedirectionOffset = 1;
// Status memory of memory type 3, in status pages: write-protect map from page 0,
// redirection-protect map from page 4, redirection bytes (one per page) from page 32.
constexpr int kWriteProtectStatusPage = 0;
constexpr int kRedirectProtectStatusPage = 4;
constexpr int kRedirectionStatusPage = 32;

uint8_t Kind(const uint8_t *page_record) { return page_record[record::kFlags] & record::kKindMask; }

// The run's view of the device and of the job. Maps hold one bit per page (page p = bit p & 7 of
// byte p / 8); redirection[p] is the page p is redirected to, 0 for none. Status memory is stored
// inverted, so every status byte is complemented as it is read.
struct Run {
    int32_t handle = 0;
    uint8_t *state = nullptr;
    uint8_t *area = nullptr;
    int last_page = 0;
    bool small_status = false;  // status memory of memory types 2 and 4
    int bitmap_page = 0;
    int16_t bits_per_pulse = kInitialBitsPerPulse;
    // On memory type 3 the used map is the job's bitmap as read at creation, kept up to date in
    // the job area so that a later run after a failure knows what this one programmed.
    uint8_t *used = nullptr;
    // The caller's stop request (volatile: a signal handler may set it while the job runs).
    volatile uint8_t *stop = nullptr;
    uint8_t small_used[kMaxBitmapBytes] = {};
    uint8_t write_protected[kMaxBitmapBytes] = {};
    uint8_t redirect_protected[kMaxBitmapBytes] = {};
    uint8_t redirection[kMaxPages] = {};
    uint8_t redirected_to[kMaxBitmapBytes] = {};  // pages that some page is redirected to
};

// Programming results the run reports: CRC or echo errors as bus errors, everything else that
// failed as not allowed.
int16_t ProgrammingFailure(int16_t r) { return FoldTransportResult(r, TransportCall::kProgramming); }

int16_t ReadStatusPage(Run &run, int status_page, uint8_t *complemented) {
    uint8_t page = static_cast<uint8_t>(status_page);
    uint8_t data[kPageSize] = {};
    const int16_t r = ReadPagePacketRetrying(run.handle, run.state, data, kStatusKind, &page);
    if (r != kStatusPageSize) return r < 0 ? r : ZUMF_FS_DAMAGED;
    for (int i = 0; i < kStatusPageSize; ++i) complemented[i] = static_cast<uint8_t>(~data[i]);
    return ZUMF_OK;
}

int16_t ReadDeviceState(Run &run) {
    uint8_t status[kStatusPageSize] = {};
    if (run.small_status) {
        if (const int16_t r = ReadStatusPage(run, 0, status); r != ZUMF_OK) return r;
        run.small_used[0] = static_cast<uint8_t>((status[0] >> kSmallUsedShift) & 0x0F);
        run.write_protected[0] = status[0] & kSmallWriteProtectBits;
        run.used = run.small_used;
        for (int page = 0; page <= run.last_page && page + kSmallRedirectionOffset < kStatusPageSize; ++page)
            run.redirection[page] = status[page + kSmallRedirectionOffset];
        return ZUMF_OK;
    }

    const BitmapGeometry geometry = BitmapGeometryOf(run.last_page);
    const int map_bytes = geometry.bytes;
    const int map_pages = geometry.status_pages;
    run.used = run.area + job::kBitmapAtCreation;
    for (int i = 0; i < map_pages; ++i) {
        if (const int16_t r = ReadStatusPage(run, kWriteProtectStatusPage + i, status); r != ZUMF_OK) return r;
        std::memcpy(run.write_protected + i * kStatusPageSize, status, kStatusPageSize);
        if (const int16_t r = ReadStatusPage(run, kRedirectProtectStatusPage + i, status); r != ZUMF_OK) return r;
        std::memcpy(run.redirect_protected + i * kStatusPageSize, status, kStatusPageSize);
    }
    for (int i = 0; i < map_bytes; ++i) {
        if (const int16_t r = ReadStatusPage(run, kRedirectionStatusPage + i, status); r != ZUMF_OK) return r;
        std::memcpy(run.redirection + i * kStatusPageSize, status, kStatusPageSize);
    }
    return ZUMF_OK;
}

void NoteRedirectionTargets(Run &run) {
    for (int p = 0; p <= run.last_page; ++p)
        if (const int r = run.redirection[p]; r != 0 && r <= run.last_page) SetPageUsed(run.redirected_to, r, true);
}

int RedirectionAddress(const Run &run, int page) {
    return run.small_status ? page + kSmallRedirectionOffset
                                       : kRedirectionStatusPage * kStatusPageSize + page;
}

// Programs the page's used bit in status memory and adds the page to the used map.
int16_t MarkUsedOnDevice(Run &run, int page) {
    int address;
    int bit;
    if (run.small_status) {
        address = 0;
        bit = page + kSmallUsedShift;
    } else {
        address = run.bitmap_page * kStatusPageSize + page / 8;
        bit = page & 7;
    }
    const int16_t r = QXProgramByte(run.handle, run.state, static_cast<int16_t>(static_cast<uint8_t>(~(1u << bit))),
                                    static_cast<int16_t>(address), kStatusMemory, &run.bits_per_pulse,
                                    kAcceptCleared);
    if (r != ZUMF_OK) return r < 0 ? ProgrammingFailure(r) : ZUMF_FS_NOT_ALLOWED;
    SetPageUsed(run.used, page, true);
    return ZUMF_OK;
}

// Moves the contents recorded for page p to page target (or, with target < 0, to the lowest page
// that is free, unrecorded, not redirected and not protected) and records p's redirection.
// *resume is the page the loop goes on with: a target below p is programmed first.
int16_t Redirect(Run &run, int p, int target, int *resume) {
    if (target < 0) {
        for (int t = 1; t <= run.last_page; ++t) {
            if (PageUsed(run.used, t) || Kind(PageRecord(run.area, t)) != record::kKindNone ||
                run.redirection[t] != 0 || PageUsed(run.redirected_to, t) || PageUsed(run.write_protected, t) ||
                PageUsed(run.redirect_protected, t))
                continue;
            target = t;
            break;
        }
        if (target < 0) return ZUMF_FS_NO_SPACE;
    }
    uint8_t *from = PageRecord(run.area, p);
    uint8_t *to = PageRecord(run.area, target);
    to[record::kFlags] = record::kKindPacket;
    to[record::kLength] = from[record::kLength];
    std::memcpy(to + record::kData, from + record::kData, kMaxPacketData);
    from[record::kFlags] = record::kKindRedirect;
    from[record::kTarget] = static_cast<uint8_t>(target);
    // The target is the job's page now: a later bitmap change must not drop its record.
    SetPageUsed(run.area + job::kBitmap, target, true);
    *resume = p < target ? p : target;
    return ZUMF_OK;
}

// Kinds 1 and 4: the page as a whole packet, in place when the page can take it, else moved.
int16_t ProgramPacket(Run &run, int p, int *resume) {
    uint8_t *pending = PageRecord(run.area, p);
    const uint8_t kind = Kind(pending);

    if (const int r = run.redirection[p]; r != 0) {
        if (r > run.last_page || Kind(PageRecord(run.area, r)) != record::kKindNone) return ZUMF_FS_PAGE_STUCK;
        return Redirect(run, p, r, resume);
    }
    if (PageUsed(run.write_protected, p) || (PageUsed(run.used, p) && kind == record::kKindPacket)) {
        if (PageUsed(run.redirect_protected, p)) return ZUMF_FS_PAGE_STUCK;
        return Redirect(run, p, -1, resume);
    }

    const int length = pending[record::kLength];
    if (length > kMaxPacketData) return ZUMF_FS_NOT_ALLOWED;
    uint8_t packet[kPageSize] = {};
    packet[0] = static_cast<uint8_t>(length);
    std::memcpy(packet + 1, pending + record::kData, static_cast<size_t>(length));
    const uint16_t crc = static_cast<uint16_t>(~Crc16(packet, static_cast<size_t>(length) + 1, static_cast<uint16_t>(p)));
    packet[length + 1] = static_cast<uint8_t>(crc & 0xFF);
    packet[length + 2] = static_cast<uint8_t>(crc >> 8);
    pending[record::kFlags] = static_cast<uint8_t>(pending[record::kFlags] | record::kStarted);

    const int16_t r = QXProgramBlock(run.handle, run.state, packet, static_cast<int16_t>(length + 3),
                                     static_cast<int16_t>(p * kPageSize), &run.bits_per_pulse);
    if (r == ZUMF_TP_BIT_CLEARED) return Redirect(run, p, -1, resume);
    if (r < 0) return ProgrammingFailure(r);
    if (!PageUsed(run.used, p))
        if (const int16_t m = MarkUsedOnDevice(run, p); m != ZUMF_OK) return m;
    pending[record::kFlags] = record::kKindNone;
    return ZUMF_OK;
}

// Kind 2: the page's redirection byte, then its used bit.
int16_t ProgramRedirection(Run &run, int p) {
    uint8_t *pending = PageRecord(run.area, p);
    const uint8_t target = pending[record::kTarget];
    const uint8_t current = run.redirection[p];
    if ((PageUsed(run.redirect_protected, p) && current != target) || (current & ~target) != 0)
        return ZUMF_FS_PAGE_STUCK;
    const int16_t r = QXProgramByte(run.handle, run.state, static_cast<int16_t>(static_cast<uint8_t>(~target)),
                                    static_cast<int16_t>(RedirectionAddress(run, p)), kStatusMemory,
                                    &run.bits_per_pulse, kRefuseCleared);
    if (r != ZUMF_OK) return r < 0 ? ProgrammingFailure(r) : ZUMF_FS_NOT_ALLOWED;
    run.redirection[p] = target;
    SetPageUsed(run.redirected_to, target, true);
    if (const int16_t m = MarkUsedOnDevice(run, p); m != ZUMF_OK) return m;
    pending[record::kFlags] = record::kKindNone;
    return ZUMF_OK;
}

// Kind 3: the masked single bytes of an existing page.
int16_t ProgramBytes(Run &run, int p) {
    uint8_t *pending = PageRecord(run.area, p);
    for (int e = 1; e <= kMaxPacketData; ++e) {
        if (!GetBit(pending + record::kMask, e)) continue;
        const int16_t r = QXProgramByte(run.handle, run.state, pending[record::kLength + e],
                                        static_cast<int16_t>(p * kPageSize + e), kDataMemory, &run.bits_per_pulse,
                                        kAcceptCleared);
        if (r == ZUMF_TP_BIT_CLEARED) return ZUMF_FS_PAGE_STUCK;
        if (r != ZUMF_OK) return r < 0 ? ProgrammingFailure(r) : ZUMF_FS_NOT_ALLOWED;
    }
    if (!PageUsed(run.used, p))
        if (const int16_t m = MarkUsedOnDevice(run, p); m != ZUMF_OK) return m;
    pending[record::kFlags] = record::kKindNone;
    return ZUMF_OK;
}

// Every page the job writes anew needs a free page, twice over when it must move.
bool JobFits(const Run &run) {
    int free_pages = run.last_page + 1;
    for (int p = 0; p <= run.last_page; ++p) {
        const bool used = PageUsed(run.used, p);
        if (Kind(PageRecord(run.area, p)) == record::kKindPacket)
            free_pages -= used ? 2 : 1;
        else if (used)
            free_pages -= 1;
    }
    return free_pages >= 0;
}

// On a sound device a redirection target is a used page that one page is redirected to and no
// chain names, so the pages a job writes lead, through their redirections, to pages of their own.
// On a damaged one (a bitmap showing such pages free) a job may write a redirection target, or two
// pages whose redirections meet: one rewrite would then land over the other. Such a job programs
// nothing.
bool RedirectionsConflict(const Run &run) {
    uint8_t claimed[kMaxBitmapBytes] = {};
    for (int p = 0; p <= run.last_page; ++p) {
        const uint8_t kind = Kind(PageRecord(run.area, p));
        if (kind != record::kKindPacket && kind != record::kKindComplete) continue;
        if (PageUsed(run.redirected_to, p)) return true;
        int steps = 0;
        for (int r = p;; r = run.redirection[r]) {
            if (r > run.last_page || ++steps > run.last_page + 1 || PageUsed(claimed, r)) return true;
            SetPageUsed(claimed, r, true);
            if (run.redirection[r] == 0) break;
        }
    }
    return false;
}

// Two passes: first every page programmed in place (moved contents onto their new pages, with
// their used bits), then the redirection bytes. A redirection makes a moved page's new contents
// visible at once, so it must not be programmed before they and every page they name are on the
// device: power lost in between would leave a directory page redirected to a blank page.
int16_t ProgramRecords(Run &run) {
    if (RedirectionsConflict(run)) return ZUMF_FS_PAGE_STUCK;
    int passes = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const bool redirections = pass == 1;
        int p = 0;
        while (p <= run.last_page) {
            if (passes > kMaxPasses) return ZUMF_FS_PAGE_STUCK;
            // A stop is honoured only among the pages programmed in place, which nothing names
            // yet; the redirections that make them visible are always programmed to the end.
            if (!redirections && run.stop && *run.stop) {
                *run.stop = 0;  // the request is answered
                return ZUMF_FS_NO_PROGRAM_JOB;
            }
            ++passes;
            int resume = -1;
            int16_t r = ZUMF_OK;
            const uint8_t kind = Kind(PageRecord(run.area, p));
            if (redirections) {
                if (kind == record::kKindRedirect) r = ProgramRedirection(run, p);
            } else if (kind == record::kKindPacket || kind == record::kKindComplete) {
                r = ProgramPacket(run, p, &resume);
            } else if (kind == record::kKindBytes) {
                r = ProgramBytes(run, p);
            }
            if (r != ZUMF_OK) return r;
            p = resume >= 0 ? resume : p + 1;
        }
    }
    return ZUMF_OK;
}

}  // namespace

}  // namespace zumf::fs

using namespace zumf;
using namespace zumf::fs;

extern "C" ZUMF32_EXPORT int16_t QXAPI QXCreateProgramJob(int32_t handle, uint8_t *state) {
    FileAccess access;
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kSession, &access); r != ZUMF_OK) return r;
    uint8_t *flag = ProgramJobFlag(handle, state);
    uint8_t *area = ProgramJobArea(handle, state);
    if (QXPortSetup(handle) != 1) return ZUMF_FS_TRANSPORT_FAILED;
    uint8_t family_record[family::kRawSize] = {};
    uint8_t rom[ZUMF_ROM_SIZE];
    if (GetFamilySpec(handle, state, family_record) != 1 || ReadCurrentRom(handle, state, rom) != 1)
        return ZUMF_FS_NOT_OPEN_FOR_READING;

    // A new job always starts from the device; a pending one is dropped.
    *flag = 0;
    if (!TraitsOf(family_record[family::kMemoryType]).eprom) return ZUMF_FS_DEVICE_UNUSABLE;
    CacheReset();
    std::memset(area + job::kBitmap, 0, kMaxBitmapBytes);
    if (const int16_t r = ReadBitmap(handle, state, area + job::kBitmap); r < 0) return r;
    std::memcpy(area + job::kBitmapAtCreation, area + job::kBitmap, kMaxBitmapBytes);
    for (int page = 0; page < job::kPageRecordCount; ++page) {
        uint8_t *pending = PageRecord(area, page);
        std::memset(pending, 0, job::kPageRecordSize);
        std::memset(pending + record::kData, 0xFF, kMaxPacketData);
    }
    std::memcpy(area + job::kRomCode, rom, ZUMF_ROM_SIZE);
    *flag = 1;
    return ZUMF_OK;
}

extern "C" ZUMF32_EXPORT int16_t QXAPI QXDoProgramJob(int32_t handle, uint8_t *state) {
    FileAccess access;
    if (const int16_t r = AdmitFileCall(handle, state, FileCheck::kWrite, &access); r != ZUMF_OK) return r;
    uint8_t *flag = ProgramJobFlag(handle, state);
    uint8_t *area = ProgramJobArea(handle, state);
    const uint8_t *family_record = access.family_record;
    if (*flag != 1) return ZUMF_FS_NO_PROGRAM_JOB;

    // The search leaves the devices on the bus in a known state before programming starts.
    for (int16_t found = QXFirst(handle, state); found > 0;) found = QXNext(handle, state);
    int16_t rom[ZUMF_ROM_SIZE];
    for (int i = 0; i < ZUMF_ROM_SIZE; ++i) rom[i] = area[job::kRomCode + i];
    if (QXRom(handle, state, rom) != 1) return ZUMF_FS_NOT_OPEN_FOR_READING;

    Run run;
    run.handle = handle;
    run.state = state;
    run.stop = FindPortSlot(handle, state) + slot::kStopProgramJob;
    run.area = area;
    run.last_page = family_record[family::kLastPage];
    run.small_status = TraitsOf(family_record[family::kMemoryType]).bitmap == BitmapPlace::kSmallStatus;
    run.bitmap_page = family_record[family::kBitmapPage];

    // Programming changes pages behind the cache's back.
    CacheReset();
    if (const int16_t r = ReadDeviceState(run); r != ZUMF_OK) return r;
    NoteRedirectionTargets(run);
    CacheReset();
    if (!JobFits(run)) return ZUMF_FS_NO_SPACE;
    {
        // The job programs only pages its bitmap shows free and proves every programmed byte by
        // its read-back: the programming reads nothing before its first pulse.
        const transport::UncheckedProgramming unchecked(handle);
        if (const int16_t r = ProgramRecords(run); r != ZUMF_OK) return r;
    }
    *flag = 0;
    return ZUMF_OK;
}
