// SPDX-License-Identifier: MIT
// Device search on the simulated bus, through the exported interface, on both simulator builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sim_bus.h"
#include "zumf32.h"

namespace {

using zumf_test::Driver;
using zumf_test::MakeRom;
using zumf_test::Rom;
using zumf_test::SimBus;

// Search order: the search walks bit 1 (bit 0 of byte 0) first and takes the 0 branch first, so
// devices come in ascending order of the RomCode read as a number whose most significant bit is
// search bit 1: the bit-reversal of the little-endian 64-bit value.
uint64_t SearchKey(const Rom &rom) {
    uint64_t little = 0;
    // Byte 0, the family code, lands in the lowest eight bits, so bit n of the value is search bit
    // n + 1.
    for (int i = 0; i < 8; ++i) little |= static_cast<uint64_t>(rom[static_cast<size_t>(i)]) << (8 * i);
    uint64_t key = 0;
    // Mirrors the value: bit 0 moves to bit 63 and decides first when keys are compared. For
    // family codes 0x0C and 0x1C the first difference is bit 4, which becomes key bit 59; it is
    // set only for 0x1C, so 0x0C sorts first.
    for (int bit = 0; bit < 64; ++bit)
        if (little & (uint64_t{1} << bit)) key |= uint64_t{1} << (63 - bit);
    return key;
}

std::vector<Rom> InSearchOrder(std::vector<Rom> roms) {
    std::sort(roms.begin(), roms.end(), [](const Rom &a, const Rom &b) { return SearchKey(a) < SearchKey(b); });
    return roms;
}

// The search state unpacked from the byte record of QXSearchState, so that tests can compare
// single fields.
struct SavedSearch {
    Rom rom;
    int last_discrepancy, last_family_discrepancy, last_device;
};

// Copies the state out (third argument 1) without moving the search on. The record starts zeroed,
// so a failed call is reported by the EXPECT and still leaves defined bytes to unpack.
SavedSearch Save(int32_t handle, uint8_t *state) {
    uint8_t record[ZUMF_SEARCH_STATE_SIZE] = {0};
    EXPECT_EQ(QXSearchState(handle, state, 1, record), 1);
    SavedSearch s;
    s.rom.assign(record + ZUMF_SEARCH_STATE_ROM, record + ZUMF_SEARCH_STATE_ROM + 8);
    s.last_discrepancy = record[ZUMF_SEARCH_STATE_LAST_DISCREPANCY];
    s.last_family_discrepancy = record[ZUMF_SEARCH_STATE_LAST_FAMILY_DISCREPANCY];
    s.last_device = record[ZUMF_SEARCH_STATE_LAST_DEVICE];
    return s;
}

// One byte per entry, so the sizeof in RandomRoms is also the number of families.
constexpr uint8_t kFamilies[] = {0x01, 0x04, 0x09, 0x0C, 0x10, 0x14, 0x1D, 0x23, 0x28, 0x8C};

// Draws until the set holds count different RomCodes, so a repeated draw costs another round and
// not a device. The result comes out in the set's byte order, which is not search order; tests
// that need that order pass it through InSearchOrder.
std::vector<Rom> RandomRoms(int count, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::set<Rom> unique;
    while (static_cast<int>(unique.size()) < count)
        unique.insert(MakeRom(kFamilies[rng() % sizeof kFamilies], rng() & 0xFFFFFFFFFFFFull));
    return std::vector<Rom>(unique.begin(), unique.end());
}

class SearchTest : public ::testing::TestWithParam<Driver> {
  protected:
    void SetUp() override { bus_ = std::make_unique<SimBus>(GetParam()); }

    // Puts the devices on the bus and starts the session.
    void StartWith(const std::vector<Rom> &roms, const std::set<Rom> &alarming = {}) {
        // The devices must be added and saved before Start, because the simulator reads its bus
        // file when the session starts.
        for (const Rom &rom : roms) bus_->Add(rom, alarming.count(rom) > 0);
        bus_->Save();
        ASSERT_GT(bus_->Start(), 0);
    }

    // Runs first/next until the search reports no further device; returns what it found.
    std::vector<Rom> Walk(int16_t(QXAPI *first)(int32_t, uint8_t *), int16_t(QXAPI *next)(int32_t, uint8_t *),
                          size_t limit) {
        std::vector<Rom> found;
        int16_t r = first(h(), sb());
        // The limit ends a search that never finishes. With limit 200 the loop stops at the 201st
        // device with r still 1, and the check below fails instead of the test hanging.
        while (r == 1 && found.size() <= limit) {
            found.push_back(bus_->Current());
            r = next(h(), sb());
        }
        EXPECT_EQ(r, 0);
        return found;
    }

    // Read from the bus at each call, so it follows a session that is started or ended later.
    int32_t h() const { return bus_->handle; }
    uint8_t *sb() { return bus_->sb(); }

    std::unique_ptr<SimBus> bus_;
};

TEST_P(SearchTest, FindsEveryDeviceOnceInSearchOrder) {
    const std::vector<Rom> roms = RandomRoms(200, 7);
    StartWith(roms);
    EXPECT_EQ(Walk(QXFirst, QXNext, roms.size()), InSearchOrder(roms));
}

TEST_P(SearchTest, FamilySearchSetupLandsOnTheFamilysFirstDevice) {
    const std::vector<Rom> ordered = InSearchOrder(RandomRoms(60, 11));
    StartWith(ordered);
    std::map<uint8_t, Rom> first_of_family;
    // emplace keeps the first entry for a key, and the list is in search order, so each family
    // maps to the device the search should reach first.
    for (const Rom &rom : ordered) first_of_family.emplace(rom[0], rom);
    for (const auto &[family, first] : first_of_family) {
        // The setup only prepares the state; QXNext then does the search. Each round sets up
        // afresh, so the position left by the previous family does not matter.
        ASSERT_EQ(QXFamilySearchSetup(h(), sb(), family), 1);
        ASSERT_EQ(QXNext(h(), sb()), 1) << int(family);
        EXPECT_EQ(bus_->Current(), first) << int(family);
    }
}

TEST_P(SearchTest, SkipFamilyMovesToTheNextFamily) {
    const std::vector<Rom> ordered = InSearchOrder(RandomRoms(60, 13));
    StartWith(ordered);
    std::vector<Rom> expected;  // the first device of each family, in search order
    for (const Rom &rom : ordered)
        if (expected.empty() || expected.back()[0] != rom[0]) expected.push_back(rom);
    std::vector<Rom> found;
    int16_t r = QXFirst(h(), sb());
    while (r == 1 && found.size() <= expected.size()) {
        found.push_back(bus_->Current());
        ASSERT_EQ(QXSkipFamily(h(), sb()), 1);
        r = QXNext(h(), sb());
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(found, expected);
}

TEST_P(SearchTest, SavedStateResumesInAnotherBuffer) {
    const std::vector<Rom> ordered = InSearchOrder(RandomRoms(20, 17));
    StartWith(ordered);
    ASSERT_EQ(QXFirst(h(), sb()), 1);
    // QXFirst found index 0 and these six calls reach index 6, so the record saved next continues
    // at index 7.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(QXNext(h(), sb()), 1);
    uint8_t record[ZUMF_SEARCH_STATE_SIZE];
    ASSERT_EQ(QXSearchState(h(), sb(), 1, record), 1);
    ASSERT_EQ(QXNext(h(), sb()), 1);
    EXPECT_EQ(bus_->Current(), ordered[7]);

    // Restored into the same buffer, and into a fresh one, the search goes on from device 6.
    ASSERT_EQ(QXSearchState(h(), sb(), 0, record), 1);
    // The buffer had already moved on to index 7. Without the restore this call would give index
    // 8.
    ASSERT_EQ(QXNext(h(), sb()), 1);
    EXPECT_EQ(bus_->Current(), ordered[7]);
    std::vector<uint8_t> other(ZUMF_STATE_BUFFER_SIZE, 0);
    ASSERT_EQ(QXSearchState(h(), other.data(), 0, record), 1);
    for (size_t i = 7; i < ordered.size(); ++i) {
        ASSERT_EQ(QXNext(h(), other.data()), 1) << i;
        int16_t rom[8] = {0};
        // The RomCode is read from the second buffer, one byte per int16_t, since that is where
        // this search keeps its place.
        ASSERT_EQ(QXRom(h(), other.data(), rom), 1);
        EXPECT_EQ(Rom(rom, rom + 8), ordered[i]) << i;
    }
    EXPECT_EQ(QXNext(h(), other.data()), 0);
}

TEST_P(SearchTest, AlarmSearchReturnsOnlyAlarmingDevices) {
    const std::vector<Rom> roms = RandomRoms(40, 19);
    std::set<Rom> alarming;
    // Indexes 0, 3, ... 39 make 14 alarming devices out of 40.
    for (size_t i = 0; i < roms.size(); i += 3) alarming.insert(roms[i]);
    StartWith(roms, alarming);
    EXPECT_EQ(Walk(QXFirstAlarm, QXNextAlarm, roms.size()),
              InSearchOrder(std::vector<Rom>(alarming.begin(), alarming.end())));
    // The plain search still sees every device.
    EXPECT_EQ(Walk(QXFirst, QXNext, roms.size()).size(), roms.size());
}

TEST_P(SearchTest, AlarmSearchOnQuietBusFindsNothing) {
    StartWith(RandomRoms(5, 23));
    EXPECT_EQ(QXFirstAlarm(h(), sb()), 0);
}

TEST_P(SearchTest, OneDeviceEndsThenStartsOver) {
    const Rom only = MakeRom(0x0C, 0x0000123456);
    StartWith({only});
    ASSERT_EQ(QXFirst(h(), sb()), 1);
    EXPECT_EQ(bus_->Current(), only);
    // A lone device leaves no branch untaken, so the first search already marks it as the last.
    // The next call reports the end and clears the state, and the one after that starts over.
    EXPECT_EQ(Save(h(), sb()).last_device, 1);
    EXPECT_EQ(QXNext(h(), sb()), 0);
    const SavedSearch cleared = Save(h(), sb());
    EXPECT_EQ(cleared.last_device, 0);
    EXPECT_EQ(cleared.last_discrepancy, 0);
    ASSERT_EQ(QXNext(h(), sb()), 1);
    EXPECT_EQ(bus_->Current(), only);
}

TEST_P(SearchTest, TwoDevicesDifferingFirstAtBitFive) {
    // 0x0C and 0x1C agree in bits 1-4 and differ in bit 5 (value 0x10 of the family code).
    const Rom zero_at_5 = MakeRom(0x0C, 0x42);
    const Rom one_at_5 = MakeRom(0x1C, 0x42);
    // Added in the reverse of search order, so the result cannot come from the order in the bus
    // file.
    StartWith({one_at_5, zero_at_5});
    ASSERT_EQ(QXFirst(h(), sb()), 1);
    SavedSearch s = Save(h(), sb());
    EXPECT_EQ(s.rom, zero_at_5);
    EXPECT_EQ(s.last_discrepancy, 5);
    // Bit 5 lies within the eight family bits, so it counts as the last family discrepancy too.
    EXPECT_EQ(s.last_family_discrepancy, 5);
    EXPECT_EQ(s.last_device, 0);
    ASSERT_EQ(QXNext(h(), sb()), 1);
    s = Save(h(), sb());
    EXPECT_EQ(s.rom, one_at_5);
    EXPECT_EQ(s.last_device, 1);
}

TEST_P(SearchTest, SearchWithoutResetSendsOnlyTheCommandAndBits) {
    if (GetParam() == Driver::Network) GTEST_SKIP() << "traffic test: the trace is in the server's process";
    const Rom only = MakeRom(0x23, 0x777);
    StartWith({only});
    // The search below is told not to reset, so the test resets the bus itself, then clears the
    // trace to leave only the search's own traffic.
    ASSERT_EQ(QXTouchReset(h()), 1);
    bus_->ClearTrace();
    ASSERT_EQ(QXSearch(h(), sb(), 1, 0, 0xF0), 1);
    EXPECT_EQ(bus_->Current(), only);
    const zumf_test::TrafficSummary t = zumf_test::Summarise(bus_->Trace());
    EXPECT_EQ(t.resets, 0);
    ASSERT_EQ(t.bytes, 1);
    EXPECT_EQ(t.blocks.at(0), std::vector<uint8_t>{0xF0});
    // Each of the 64 RomCode bits takes two read slots and one write slot, 192 in all.
    EXPECT_EQ(t.bits, 3 * 64);

    bus_->ClearTrace();
    ASSERT_EQ(QXSearch(h(), sb(), 1, 1, 0xF0), 1);
    EXPECT_EQ(zumf_test::Summarise(bus_->Trace()).resets, 1);
}

TEST_P(SearchTest, FamilyAbove255ChangesNothing) {
    if (GetParam() == Driver::Network) GTEST_SKIP() << "traffic test: the trace is in the server's process";
    // Two devices of one family leave a branch open after QXFirst, so last_discrepancy is not zero
    // and a call that cleared the state would show.
    StartWith({MakeRom(0x0C, 1), MakeRom(0x0C, 2)});
    ASSERT_EQ(QXFirst(h(), sb()), 1);
    const SavedSearch before = Save(h(), sb());
    bus_->ClearTrace();
    EXPECT_EQ(QXFamilySearchSetup(h(), sb(), 256), 0);
    const SavedSearch after = Save(h(), sb());
    EXPECT_EQ(after.rom, before.rom);
    EXPECT_EQ(after.last_discrepancy, before.last_discrepancy);
    EXPECT_EQ(after.last_device, before.last_device);
    EXPECT_TRUE(bus_->Trace().empty());
}

TEST_P(SearchTest, FamilyZeroKeepsTheRomCodeAndSetsTheLastBranch) {
    StartWith({MakeRom(0x0C, 1), MakeRom(0x0C, 2)});
    ASSERT_EQ(QXFirst(h(), sb()), 1);
    const SavedSearch before = Save(h(), sb());
    EXPECT_EQ(QXFamilySearchSetup(h(), sb(), 0), 1);
    const SavedSearch after = Save(h(), sb());
    EXPECT_EQ(after.rom, before.rom);
    // Positions count from 1, so 64 is the last bit of the RomCode.
    EXPECT_EQ(after.last_discrepancy, 64);
    EXPECT_EQ(after.last_family_discrepancy, before.last_family_discrepancy);
}

TEST_P(SearchTest, EmptyBusFindsNothing) {
    StartWith({});
    EXPECT_EQ(QXFirst(h(), sb()), 0);
    EXPECT_EQ(QXNext(h(), sb()), 0);
    EXPECT_EQ(Save(h(), sb()).last_discrepancy, 0);
}

TEST_P(SearchTest, NoFreePortSlotFailsWithoutTraffic) {
    if (GetParam() == Driver::Network) GTEST_SKIP() << "traffic test: the trace is in the server's process";
    StartWith({MakeRom(0x0C, 5)});
    // Sixteen other ports claim every pair of the buffer (the search state save claims a slot).
    for (int other = 0; other < 16; ++other) {
        // The port type sits in bits 4 to 7 and the number in bits 0 to 3, giving handles 0x90 to
        // 0x9F. No session is started for them; saving the state works all the same. This port
        // must not search before the loop, or it would already hold a slot.
        const int32_t other_handle = 0x90 + other;  // port type 9, numbers 0-15
        uint8_t record[ZUMF_SEARCH_STATE_SIZE];
        ASSERT_EQ(QXSearchState(other_handle, sb(), 1, record), 1);
    }
    bus_->ClearTrace();
    EXPECT_EQ(QXFirst(h(), sb()), ZUMF_NO_DRIVER);
    EXPECT_EQ(QXNext(h(), sb()), ZUMF_NO_DRIVER);
    EXPECT_EQ(QXFirstAlarm(h(), sb()), ZUMF_NO_DRIVER);
    EXPECT_EQ(QXNextAlarm(h(), sb()), ZUMF_NO_DRIVER);
    uint8_t record[ZUMF_SEARCH_STATE_SIZE];
    // The state call reports the full buffer as 0, where the searches return ZUMF_NO_DRIVER.
    EXPECT_EQ(QXSearchState(h(), sb(), 1, record), 0);
    EXPECT_TRUE(bus_->Trace().empty());
}

TEST_P(SearchTest, EndedSessionIsRefused) {
    StartWith({MakeRom(0x0C, 5)});
    // Copied before End, so the calls below use the old handle whatever End does to the one in the
    // bus.
    const int32_t ended = h();
    bus_->End();
    EXPECT_EQ(QXFirst(ended, sb()), ZUMF_SESSION_INVALID);
    EXPECT_EQ(QXSkipFamily(ended, sb()), ZUMF_SESSION_INVALID);
    EXPECT_EQ(QXFamilySearchSetup(ended, sb(), 0x0C), ZUMF_SESSION_INVALID);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, SearchTest, ::testing::Values(Driver::Fallback, Driver::Native),
                         [](const auto &info) { return zumf_test::DriverName(info.param); });
// The same search through the network port driver and `zumf serve`, where the build has them.
INSTANTIATE_TEST_SUITE_P(Network, SearchTest,
                         ::testing::ValuesIn(zumf_test::NetworkAvailable() ? std::vector<Driver>{Driver::Network}
                                                                          : std::vector<Driver>{}),
                         [](const auto &info) { return zumf_test::DriverName(info.param); });

}  // namespace
