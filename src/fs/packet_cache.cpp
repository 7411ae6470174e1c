// SPDX-License-Identifier: MIT
// The process-wide packet cache: 254 slots of recently read or written page packets, kept for
// 8 seconds, keyed by RomCode, page and kind of read, chained per hash bucket. Every entry
// belongs to the port it was read through and lives no longer than that port's session: another
// program may have had the port (and changed the device) before the next session starts.
#include <cstring>

#include "fs/file_structure.h"
#include "platform/platform.h"

namespace zumf::fs {

namespace {

constexpr int kSlots = 254;
constexpr int kBuckets = 254;
constexpr int kRomSize = 8;
constexpr int kDataSize = 29;
constexpr uint32_t kLifetimeMs = 8000;

struct CacheEntry {
    uint8_t rom[kRomSize];
    uint32_t expiry_tick;  // store time + 8000
    uint8_t next;
    uint8_t previous;
    uint8_t bucket;
    uint8_t page;
    uint8_t length_flags;
    uint8_t data[kDataSize];
    int16_t port;  // port type and number (a session handle's low byte) it was read through
};

// All zero at load; CacheReset gives the tables their empty form.
CacheEntry g_entries[kSlots];
uint8_t g_heads[kBuckets];
uint8_t g_owner[kSlots];
uint8_t g_cursor;
uint8_t g_initialised;

// Stale once the entry is 8 s old. Measured as the age since storing, so the test holds across
// the wrap of the 32-bit tick: an entry stored just before the wrap does not stay fresh after it.
bool IsStale(const CacheEntry &entry, uint32_t tick) {
    const uint32_t stored = entry.expiry_tick - kLifetimeMs;
    return static_cast<uint32_t>(tick - stored) >= kLifetimeMs;
}

uint32_t Age(const CacheEntry &entry, uint32_t tick) {
    return static_cast<uint32_t>(tick - (entry.expiry_tick - kLifetimeMs));
}

int LengthOf(uint8_t length_flags) {
    const int n = length_flags & kCacheLengthMask;
    return n > kDataSize ? -1 : n;
}

}  // namespace

uint8_t CacheHash(const uint8_t *rom, uint8_t page) {
    const uint32_t value = (static_cast<uint32_t>(rom[1]) << 12) | (static_cast<uint32_t>(rom[2]) << 8) |
                           (static_cast<uint32_t>(rom[7]) << 4) | page;
    return static_cast<uint8_t>(value % kBuckets);
}

void CacheReset() {
    std::memset(g_heads, kNoCacheSlot, sizeof g_heads);
    std::memset(g_owner, kNoCacheSlot, sizeof g_owner);
    for (CacheEntry &entry : g_entries) {
        entry.next = kNoCacheSlot;
        entry.previous = kNoCacheSlot;
        entry.bucket = kNoCacheSlot;
    }
}

uint8_t CacheRemove(uint8_t slot) {
    if (slot >= kSlots || g_owner[slot] == kNoCacheSlot) return kNoCacheSlot;
    CacheEntry &entry = g_entries[slot];
    const uint8_t bucket = entry.bucket;
    const bool is_head = bucket < kBuckets && g_heads[bucket] == slot;
    if (entry.next != kNoCacheSlot) {
        if (is_head) {
            g_heads[bucket] = entry.next;
        } else if (entry.previous < kSlots) {
            g_entries[entry.previous].next = entry.next;
        }
        g_entries[entry.next].previous = entry.previous;
    } else if (is_head) {
        g_heads[bucket] = kNoCacheSlot;
    } else if (entry.previous < kSlots) {
        g_entries[entry.previous].next = kNoCacheSlot;
    }
    entry.next = kNoCacheSlot;
    entry.previous = kNoCacheSlot;
    g_owner[slot] = kNoCacheSlot;
    return kNoCacheSlot;
}

namespace {

// The walk of a bucket's chain. With drop_stale a stale entry met on the way is removed and ends
// the walk with nothing found.
uint8_t FindSlot(const uint8_t *rom, uint8_t page, uint8_t status_flag, bool drop_stale) {
    if (!g_initialised) {
        CacheReset();
        g_initialised = 1;
    }
    const uint8_t bucket = CacheHash(rom, page);
    if (g_heads[bucket] == kNoCacheSlot) return kNoCacheSlot;

    const uint32_t tick = platform::TickCount();
    // A chain holds at most every slot once; the bound keeps a damaged chain from looping.
    uint8_t slot = g_heads[bucket];
    for (int steps = 0; slot != kNoCacheSlot && slot < kSlots && steps < kSlots; ++steps) {
        CacheEntry &entry = g_entries[slot];
        if (drop_stale && IsStale(entry, tick)) {
            CacheRemove(slot);
            return kNoCacheSlot;
        }
        if (entry.page == page && (entry.length_flags & kCacheStatusFlag) == status_flag &&
            std::memcmp(entry.rom, rom, kRomSize) == 0)
            return slot;
        slot = entry.next;
    }
    return kNoCacheSlot;
}

}  // namespace

uint8_t CacheFind(const uint8_t *rom, uint8_t page, uint8_t status_flag) {
    return FindSlot(rom, page, status_flag, false);
}

uint8_t CacheRead(const uint8_t *rom, uint8_t page, uint8_t status_flag, uint8_t *buffer, uint8_t *length_flags,
                  int port) {
    const uint8_t found = FindSlot(rom, page, status_flag, true);
    if (found == kNoCacheSlot) return kNoCacheSlot;
    const CacheEntry &entry = g_entries[found];
    // Read through another port: in another session, so not to be trusted in this one.
    if (port != kAnyPort && entry.port != port) return kNoCacheSlot;
    const int n = LengthOf(entry.length_flags);
    if (n < 0) return kNoCacheSlot;
    if (length_flags) *length_flags = entry.length_flags;
    if (buffer) std::memcpy(buffer, entry.data, static_cast<size_t>(n));
    return found;
}

uint8_t CacheLookup(const uint8_t *rom, uint8_t page, uint8_t status_flag, int drop_stale, uint8_t *buffer,
                    uint8_t *length_flags) {
    return drop_stale ? CacheRead(rom, page, status_flag, buffer, length_flags) : CacheFind(rom, page, status_flag);
}

uint8_t CacheAllocate(uint8_t bucket) {
    const uint32_t tick = platform::TickCount();
    uint8_t taken = kNoCacheSlot;

    const uint8_t cursor = g_cursor < kSlots ? g_cursor : 0;
    if (g_owner[cursor] == kNoCacheSlot) {
        taken = cursor;
    } else if (IsStale(g_entries[cursor], tick)) {
        CacheRemove(cursor);
        taken = cursor;
    } else {
        // The earliest-expiring entry is the oldest one; ties keep the cursor's slot.
        uint8_t earliest = cursor;
        uint32_t earliest_age = Age(g_entries[cursor], tick);
        for (int i = 0; i < kSlots; ++i) {
            const uint8_t slot = static_cast<uint8_t>(i);
            if (g_owner[slot] == kNoCacheSlot) {
                taken = slot;
                break;
            }
            if (IsStale(g_entries[slot], tick)) {
                CacheRemove(slot);
                taken = slot;
                break;
            }
            const uint32_t age = Age(g_entries[slot], tick);
            if (age > earliest_age) {
                earliest = slot;
                earliest_age = age;
            }
        }
        if (taken == kNoCacheSlot) {
            CacheRemove(earliest);
            taken = earliest;
        }
    }

    g_cursor = static_cast<uint8_t>(cursor + 1 >= kSlots ? 0 : cursor + 1);
    g_owner[taken] = bucket;
    return taken;
}

uint8_t CacheStore(const uint8_t *rom, uint8_t page, const uint8_t *data, uint8_t length_flags, int port) {
    uint8_t slot = CacheFind(rom, page, length_flags & kCacheStatusFlag);
    if (slot == kNoCacheSlot) {
        const uint8_t bucket = CacheHash(rom, page);
        slot = CacheAllocate(bucket);
        CacheEntry &entry = g_entries[slot];
        const uint8_t old_head = g_heads[bucket];
        entry.next = old_head;
        entry.previous = kNoCacheSlot;
        if (old_head != kNoCacheSlot) g_entries[old_head].previous = slot;
        g_heads[bucket] = slot;
        entry.bucket = bucket;
        entry.page = page;
        std::memcpy(entry.rom, rom, kRomSize);
    }
    CacheEntry &entry = g_entries[slot];
    entry.port = static_cast<int16_t>(port);
    entry.length_flags = length_flags;
    const int n = LengthOf(length_flags);
    if (n > 0 && data) std::memcpy(entry.data, data, static_cast<size_t>(n));
    entry.expiry_tick = platform::TickCount() + kLifetimeMs;
    return slot;
}

void CacheDropPort(int port) {
    if (!g_initialised) return;  // nothing stored yet
    for (int i = 0; i < kSlots; ++i) {
        const uint8_t slot = static_cast<uint8_t>(i);
        if (g_owner[slot] != kNoCacheSlot && g_entries[slot].port == port) CacheRemove(slot);
    }
}

}  // namespace zumf::fs
