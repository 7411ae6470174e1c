// SPDX-License-Identifier: MIT
// The packet cache on its own, with the tick under the test's control: hash values, store and
// lookup, refresh, eviction of a full cache, and expiry on both sides of the tick wrap.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fs/file_structure.h"
#include "platform/platform.h"

namespace {

using namespace zumf::fs;
using Bytes = std::vector<uint8_t>;

uint32_t g_tick;
uint32_t TestTick() { return g_tick; }

}  // namespace

// Replaces the library's tick source for this test program.
extern "C" const zumf::platform::TestClockHooks ZumfTestClockHooks = {&TestTick, nullptr};

namespace {

constexpr int kSlots = 254;
constexpr uint8_t kNoEntry = 0xFF;

Bytes Rom(uint8_t b1, uint8_t b2, uint8_t b7, uint8_t b3 = 0) { return {0x0C, b1, b2, b3, 0, 0, 0, b7}; }

// Key number k of a full cache: distinct RomCodes, spread over the buckets.
Bytes KeyRom(int k) { return Rom(static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8), 0x11, 0x77); }

struct Found {
    uint8_t slot;
    uint8_t length_flags;
    Bytes data;
};

Found Lookup(const Bytes &rom, uint8_t page, uint8_t status_flag = 0) {
    uint8_t buffer[32] = {};
    uint8_t length_flags = 0;
    Found f;
    f.slot = CacheLookup(rom.data(), page, status_flag, 1, buffer, &length_flags);
    f.length_flags = length_flags;
    if (f.slot != kNoEntry) f.data.assign(buffer, buffer + (length_flags & 0x1F));
    return f;
}

bool Present(const Bytes &rom, uint8_t page) {
    return CacheLookup(rom.data(), page, 0, 0, nullptr, nullptr) != kNoEntry;
}

uint8_t Store(const Bytes &rom, uint8_t page, const Bytes &data, uint8_t flags = 0) {
    return CacheStore(rom.data(), page, data.data(), static_cast<uint8_t>(data.size() | flags));
}

class PacketCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_tick = 100000;
        CacheReset();
    }
};

struct HashCase {
    uint8_t b1, b2, b7, page;
    uint8_t bucket;
};

TEST_F(PacketCacheTest, HashCombinesRomBytesAndPageModulo254) {
    const HashCase cases[] = {
        {0x12, 0x34, 0xAB, 0x05, 55},   // 0x13EB5 = 81589
        {0x12, 0x34, 0xAB, 0xF5, 119},  // 0x13EF5: the page's high nibble overlaps byte 7
        {0x00, 0x00, 0x00, 0x00, 0},
        {0x00, 0x00, 0x00, 0xFE, 0},    // 254 wraps to bucket 0
        {0xFF, 0xFF, 0xFF, 0xFF, static_cast<uint8_t>(0xFFFFF % 254)},
    };
    for (const HashCase &c : cases) {
        const Bytes rom = Rom(c.b1, c.b2, c.b7);
        EXPECT_EQ(CacheHash(rom.data(), c.page), c.bucket) << int(c.b1) << " " << int(c.page);
    }
}

TEST_F(PacketCacheTest, StoredPacketIsFoundWithItsDataAndKeptApartFromOtherKeys) {
    const Bytes rom = Rom(1, 2, 3);
    const Bytes packet = {0xAA, 0x00, 0x80, 0x01, 0, 0, 0, 0};
    const Bytes status = {1, 2, 3, 4, 5, 6, 7, 8};
    Store(rom, 4, packet);
    Store(rom, 4, status, kCacheStatusFlag);  // same page, status read: its own entry

    Found f = Lookup(rom, 4);
    ASSERT_NE(f.slot, kNoEntry);
    EXPECT_EQ(f.data, packet);
    EXPECT_EQ(f.length_flags, packet.size());
    f = Lookup(rom, 4, kCacheStatusFlag);
    ASSERT_NE(f.slot, kNoEntry);
    EXPECT_EQ(f.data, status);
    EXPECT_EQ(f.length_flags, status.size() | kCacheStatusFlag);

    EXPECT_EQ(Lookup(rom, 5).slot, kNoEntry);
    // Same bytes 1, 2 and 7, so the same bucket, but another device.
    const Bytes other = Rom(1, 2, 3, 0x99);
    ASSERT_EQ(CacheHash(other.data(), 4), CacheHash(rom.data(), 4));
    EXPECT_EQ(Lookup(other, 4).slot, kNoEntry);
    Store(other, 4, {9});
    EXPECT_EQ(Lookup(other, 4).data, Bytes{9});
    EXPECT_EQ(Lookup(rom, 4).data, packet);
}

TEST_F(PacketCacheTest, RefreshReplacesDataAndRestartsTheEightSeconds) {
    const Bytes rom = Rom(7, 7, 7);
    const uint8_t slot = Store(rom, 9, {1, 2, 3});
    g_tick += 5000;
    EXPECT_EQ(Store(rom, 9, {4, 5}), slot) << "a refresh keeps the slot";
    g_tick += 7999;  // 12999 ms after the first store, 7999 after the refresh
    Found f = Lookup(rom, 9);
    ASSERT_EQ(f.slot, slot);
    EXPECT_EQ(f.data, (Bytes{4, 5}));
    g_tick += 1;
    EXPECT_EQ(Lookup(rom, 9).slot, kNoEntry);
}

TEST_F(PacketCacheTest, EntryIsStaleAtEightSecondsAndRemovedByTheLookup) {
    const Bytes rom = Rom(3, 3, 3);
    Store(rom, 1, {0x42});
    g_tick += 7999;
    EXPECT_NE(Lookup(rom, 1).slot, kNoEntry);
    g_tick += 1;
    EXPECT_EQ(Lookup(rom, 1).slot, kNoEntry);
    EXPECT_FALSE(Present(rom, 1)) << "the stale entry stays in its chain";
}

TEST_F(PacketCacheTest, StaleEntryAheadOfAFreshMatchEndsTheWalk) {
    const Bytes wanted = Rom(5, 6, 7, 1);
    const Bytes ahead = Rom(5, 6, 7, 2);  // same bucket; stored later, so ahead in the chain
    g_tick = 1000;
    Store(wanted, 3, {1});
    g_tick = 2000;
    Store(ahead, 3, {2});
    g_tick = 9500;
    Store(wanted, 3, {1});  // refreshed in place, still behind
    g_tick = 10500;         // ahead is 8500 ms old, wanted 1000 ms
    EXPECT_EQ(Lookup(wanted, 3).slot, kNoEntry);
    EXPECT_FALSE(Present(ahead, 3));
    EXPECT_EQ(Lookup(wanted, 3).data, Bytes{1}) << "with the stale entry gone the match is found";
}

TEST_F(PacketCacheTest, LengthAbove29IsTreatedAsAbsentByALookupThatWantsData) {
    const Bytes rom = Rom(8, 8, 8);
    const Bytes data(29, 0x33);
    CacheStore(rom.data(), 2, data.data(), 30);
    EXPECT_EQ(Lookup(rom, 2).slot, kNoEntry);
    EXPECT_TRUE(Present(rom, 2));
}

struct WrapCase {
    const char *name;
    uint32_t stored;
    uint32_t looked_up;
    bool fresh;
};

class PacketCacheWrapTest : public PacketCacheTest, public ::testing::WithParamInterface<WrapCase> {};

// An entry is served for 8000 ms after it was stored, however the tick wraps in between: stored
// just before the wrap its ExpiryTick wraps past zero, and stored earlier its age after the wrap
// still counts.
TEST_P(PacketCacheWrapTest, FreshForEightSecondsAcrossTheWrap) {
    const WrapCase &c = GetParam();
    const Bytes rom = Rom(0x21, 0x43, 0x65);
    g_tick = c.stored;
    Store(rom, 0, {0xAB});
    g_tick = c.looked_up;
    EXPECT_EQ(Lookup(rom, 0).slot != kNoEntry, c.fresh);
}

const WrapCase kWrapCases[] = {
    {"StoredBeforeWrapReadAtOnce", 0xFFFFFF00u, 0xFFFFFF10u, true},
    {"StoredBeforeWrapReadAfterIt", 0xFFFFF000u, 0x00000000u, true},
    {"StoredBeforeWrapLastFreshMs", 0xFFFFF000u, 0x00000F3Fu, true},
    {"StoredBeforeWrapStaleAt8000", 0xFFFFF000u, 0x00000F40u, false},
    {"ExpiryBeforeWrapReadLongAfter", 0xFFFFD000u, 0x00001000u, false},
    {"SignedMidpoint", 0x7FFFF000u, 0x80000F00u, true},
    {"SignedMidpointStale", 0x7FFFF000u, 0x80000F40u, false},
};
INSTANTIATE_TEST_SUITE_P(TickWrap, PacketCacheWrapTest, ::testing::ValuesIn(kWrapCases),
                         [](const ::testing::TestParamInfo<WrapCase> &info) { return std::string(info.param.name); });

TEST_F(PacketCacheTest, FullCacheEvictsTheEntryThatExpiresFirst) {
    const uint32_t start = g_tick;
    uint8_t slot_of[kSlots];
    for (int k = 0; k < kSlots; ++k) {
        g_tick = start + static_cast<uint32_t>(k);
        slot_of[k] = Store(KeyRom(k), 1, {static_cast<uint8_t>(k)});
    }
    // Every slot holds one key.
    std::vector<bool> taken(kSlots);
    for (int k = 0; k < kSlots; ++k) {
        ASSERT_LT(slot_of[k], kSlots);
        ASSERT_FALSE(taken[slot_of[k]]) << "slot given twice";
        taken[slot_of[k]] = true;
    }
    // Key 0 is refreshed, so key 1 now expires first.
    g_tick = start + 1000;
    Store(KeyRom(0), 1, {0});
    g_tick = start + 2000;
    const Bytes newcomer = Rom(0xEE, 0xEE, 0xEE);
    EXPECT_EQ(Store(newcomer, 1, {0xEE}), slot_of[1]);
    EXPECT_FALSE(Present(KeyRom(1), 1));
    for (int k = 0; k < kSlots; ++k)
        if (k != 1) {
            EXPECT_TRUE(Present(KeyRom(k), 1)) << "key " << k;
        }
    EXPECT_EQ(Lookup(newcomer, 1).data, Bytes{0xEE});
}

TEST_F(PacketCacheTest, FullCacheWithEqualExpiryTakesTheCursorSlot) {
    uint8_t slot_of[kSlots];
    for (int k = 0; k < kSlots; ++k) slot_of[k] = Store(KeyRom(k), 2, {1});
    // After 254 allocations the cursor is back at the first key's slot, then moves on by one.
    g_tick += 10;
    EXPECT_EQ(Store(Rom(0xE1, 0, 0), 2, {2}), slot_of[0]);
    EXPECT_FALSE(Present(KeyRom(0), 2));
    EXPECT_EQ(Store(Rom(0xE2, 0, 0), 2, {3}), slot_of[1]);
    EXPECT_FALSE(Present(KeyRom(1), 2));
    EXPECT_TRUE(Present(KeyRom(2), 2));
}

TEST_F(PacketCacheTest, StaleSlotsAreReusedBeforeFreshOnesAreEvicted) {
    uint8_t slot_of[kSlots];
    for (int k = 0; k < kSlots; ++k) slot_of[k] = Store(KeyRom(k), 3, {1});
    g_tick += 7000;
    Store(KeyRom(0), 3, {2});  // the cursor's slot stays fresh
    g_tick += 2000;            // every other entry is stale now
    const Bytes fresh = Rom(0xD0, 0, 0);
    const uint8_t slot = Store(fresh, 3, {7});
    EXPECT_NE(slot, slot_of[0]) << "a fresh entry was evicted while stale ones were there";
    EXPECT_TRUE(Present(KeyRom(0), 3));
    EXPECT_EQ(Lookup(fresh, 3).data, Bytes{7});
}

TEST_F(PacketCacheTest, RemoveUnlinksFromAnyPlaceInTheChain) {
    // Three devices in one bucket: the chain is c, b, a (newest first).
    const Bytes a = Rom(4, 4, 4, 1), b = Rom(4, 4, 4, 2), c = Rom(4, 4, 4, 3);
    Store(a, 6, {1});
    const uint8_t middle = Store(b, 6, {2});
    Store(c, 6, {3});
    EXPECT_EQ(CacheRemove(middle), kNoEntry);
    EXPECT_FALSE(Present(b, 6));
    EXPECT_EQ(Lookup(a, 6).data, Bytes{1});
    EXPECT_EQ(Lookup(c, 6).data, Bytes{3});
    CacheRemove(CacheLookup(c.data(), 6, 0, 0, nullptr, nullptr));  // the head
    EXPECT_EQ(Lookup(a, 6).data, Bytes{1});
    CacheRemove(CacheLookup(a.data(), 6, 0, 0, nullptr, nullptr));  // the last one
    EXPECT_FALSE(Present(a, 6));
    Store(b, 6, {5});
    EXPECT_EQ(Lookup(b, 6).data, Bytes{5});
}

}  // namespace
