// SPDX-License-Identifier: MIT
// The wire and the ROM layer: presence, search, alarm search, read, match, skip and overdrive match,
// all arising from the device state machines slot by slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "skeinsim_test_util.h"

namespace {

using namespace skeinsim_test;
using skeinsim::Speed;

// Puts simulated devices on a Bus, drives it through a Master and compares what is read back with
// what the records hold. Devices with memory get patterns from different seeds where a test must
// tell who answered, and ReadMemory depends on an earlier ROM command having selected a device.
// Later tests add fault settings to a record to make a device miss resets or send wrong bits. Each
// test builds its own bus, so no device state passes from one to the next.
constexpr uint8_t kReadMemory = 0xF0;

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17. Two different seeds differ at
// every index, and a shorter pattern is a prefix of a longer one with the same seed.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Reads n bytes of memory from address 0 of the device selected by the ROM command already sent.
std::vector<uint8_t> ReadMemory(Master &m, size_t n) {
    // The two bytes after the command are the address, zero here; the data follows in the next
    // read slots.
    m.Block({kReadMemory, 0x00, 0x00});
    return m.Read(n);
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct Population {
    const char *name;
    std::vector<RomBytes> roms;
};

class SearchTest : public ::testing::TestWithParam<Population> {};

TEST_P(SearchTest, FindsEveryDeviceExactlyOnce) {
    Bus bus;
    for (const RomBytes &rom : GetParam().roms) bus.Add(Make(Record(rom)));
    Master m(bus);
    std::vector<RomBytes> found = m.SearchAll(0xF0);
    std::set<RomBytes> expected(GetParam().roms.begin(), GetParam().roms.end());
    // Comparing the sizes catches a device reported twice, which the set comparison below would
    // hide.
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_EQ(std::set<RomBytes>(found.begin(), found.end()), expected);
    for (const RomBytes &rom : found) EXPECT_TRUE(skeinsim::RomValid(rom));
}

// The populations put the forks in different places: none with one device, the fifth bit for 0x01
// against 0x11, only after the family byte for one shared family, and at several depths for the
// mix.
INSTANTIATE_TEST_SUITE_P(
    Populations, SearchTest,
    ::testing::Values(Population{"One", {Rom(0x0C, 0x3C0A0027)}},
                      Population{"DifferFirstAtBit5", {Rom(0x01, 1), Rom(0x11, 1)}},
                      Population{"SameFamily", {Rom(0x0C, 1), Rom(0x0C, 2), Rom(0x0C, 3), Rom(0x0C, 0xFFFFFFFFFFFF)}},
                      Population{"Mixed", {Rom(0x01, 5), Rom(0x0C, 5), Rom(0x09, 77), Rom(0x23, 0x800000000000),
                                           Rom(0x0F, 0x123456789ABC), Rom(0x10, 0), Rom(0x08, 9)}}),
    [](const ::testing::TestParamInfo<Population> &info) { return std::string(info.param.name); });

TEST(WireTest, EmptyBusAnswersNoPresenceAndReadsOnes) {
    Bus bus;
    Master m(bus);
    EXPECT_FALSE(m.Reset());
    // With no device pulling the line low, every slot reads back just what the master wrote.
    EXPECT_EQ(m.Byte(0x33), 0x33);
    EXPECT_EQ(m.Read(8), std::vector<uint8_t>(8, 0xFF));
}

TEST(WireTest, AlarmSearchFindsOnlyAlarmingDevices) {
    Bus bus;
    RomBytes quiet = Rom(0x10, 1), loud1 = Rom(0x10, 2), loud2 = Rom(0x0C, 3);
    bus.Add(Make(Record(quiet)));
    bus.Add(Make(Record(loud1, {}, true)));
    bus.Add(Make(Record(loud2, {}, true)));
    Master m(bus);
    std::vector<RomBytes> found = m.SearchAll(0xEC);
    EXPECT_EQ(std::set<RomBytes>(found.begin(), found.end()), (std::set<RomBytes>{loud1, loud2}));
    // The plain search must still find the quiet device, so sitting out the alarm search has no
    // lasting effect.
    EXPECT_EQ(m.SearchAll(0xF0).size(), 3u);
}

TEST(WireTest, ReadRomIsTheWiredAndOfEveryDevice) {
    Bus bus;
    RomBytes a = Rom(0x0C, 0x5A5A), b = Rom(0x09, 0xA5A5);
    bus.Add(Make(Record(a)));
    Master m(bus);
    ASSERT_TRUE(m.Reset());
    m.Byte(0x33);
    std::vector<uint8_t> read = m.Read(8);
    EXPECT_EQ(read, std::vector<uint8_t>(a.begin(), a.end()));

    // With both devices sending, a bit reads 1 only if both send 1. The family bytes 0x0C and 0x09
    // give 0x08, the first serial bytes 0x5A and 0xA5 give 0x00, and the CRC byte is ANDed like
    // the others.
    bus.Add(Make(Record(b)));
    ASSERT_TRUE(m.Reset());
    m.Byte(0x33);
    read = m.Read(8);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(read[i], a[i] & b[i]) << "byte " << i;
}

TEST(WireTest, MatchSelectsExactlyOneDevice) {
    Bus bus;
    RomBytes a = Rom(0x08, 1), b = Rom(0x08, 2);
    std::vector<uint8_t> ma = Pattern(128, 3), mb = Pattern(128, 100);
    bus.Add(Make(Record(a, ma)));
    bus.Add(Make(Record(b, mb)));
    Master m(bus);
    m.Match(a);
    EXPECT_EQ(ReadMemory(m, 16), std::vector<uint8_t>(ma.begin(), ma.begin() + 16));
    m.Match(b);
    EXPECT_EQ(ReadMemory(m, 16), std::vector<uint8_t>(mb.begin(), mb.begin() + 16));
    // A number that no device has must deselect both, including the one selected just before.
    m.Match(Rom(0x08, 3));
    EXPECT_EQ(ReadMemory(m, 4), std::vector<uint8_t>(4, 0xFF));
}

TEST(WireTest, SkipRomSelectsTheOnlyDevice) {
    Bus bus;
    std::vector<uint8_t> mem = Pattern(128, 9);
    bus.Add(Make(Record(Rom(0x08, 1), mem)));
    Master m(bus);
    ASSERT_TRUE(m.Reset());
    // No number follows this command, so the memory command can come at once.
    m.Byte(0xCC);
    EXPECT_EQ(ReadMemory(m, 8), std::vector<uint8_t>(mem.begin(), mem.begin() + 8));
}

TEST(WireTest, CompletedSearchLeavesTheDeviceSelected) {
    Bus bus;
    RomBytes rom = Rom(0x08, 0x77);
    std::vector<uint8_t> mem = Pattern(128, 1);
    bus.Add(Make(Record(rom, mem)));
    bus.Add(Make(Record(Rom(0x08, 0x78), Pattern(128, 50))));
    Master m(bus);
    ASSERT_TRUE(m.Reset());
    m.Byte(0xF0);
    // Walks one search pass by hand: two read slots per bit, then the bit of the wanted number.
    // Serials 0x77 and 0x78 differ in their lowest bit, so the second device drops out at i = 8.
    for (int i = 0; i < 64; ++i) {
        m.Bit(true);
        m.Bit(true);
        m.Bit((rom[i / 8] >> (i % 8)) & 1);
    }
    // No reset comes between the search and this read, since a reset would end the selection under
    // test.
    EXPECT_EQ(ReadMemory(m, 8), std::vector<uint8_t>(mem.begin(), mem.begin() + 8));
}

// The device is matched but has no memory to send, so the read slots stay at one.
TEST(WireTest, DeviceWithoutMemoryDrivesNothingWhenSelected) {
    Bus bus;
    RomBytes rom = Rom(0x01, 42);
    bus.Add(Make(Record(rom)));
    Master m(bus);
    m.Match(rom);
    EXPECT_EQ(ReadMemory(m, 4), std::vector<uint8_t>(4, 0xFF));
}

struct OverdriveCase {
    const char *name;
    uint8_t family;
    bool capable;
};

class OverdriveTest : public ::testing::TestWithParam<OverdriveCase> {};

TEST_P(OverdriveTest, OverdriveMatchOnlyForCapableFamilies) {
    const OverdriveCase &c = GetParam();
    Bus bus;
    RomBytes rom = Rom(c.family, 0x1234);
    // The size comes from the family table, so the record's memory fits whichever family is being
    // tested.
    std::vector<uint8_t> mem = Pattern(skeinsim::FamilyInfoFor(c.family).MemorySize(), 11);
    bus.Add(Make(Record(rom, mem)));
    Master m(bus);
    ASSERT_TRUE(m.Reset());
    // The command goes out at normal speed and the number at overdrive speed, so the bus must
    // switch between the two. A device that can't follow misses the number and stays unselected.
    m.Byte(0x69);
    bus.set_speed(Speed::kOverdrive);
    for (uint8_t b : rom) m.Byte(b);
    std::vector<uint8_t> read = ReadMemory(m, 4);
    if (c.capable) {
        EXPECT_EQ(read, std::vector<uint8_t>(mem.begin(), mem.begin() + 4));
        EXPECT_TRUE(bus.devices()[0]->overdrive());
    } else {
        EXPECT_EQ(read, std::vector<uint8_t>(4, 0xFF));
        EXPECT_FALSE(bus.devices()[0]->overdrive());
    }
    // A reset at overdrive speed reaches only devices in overdrive mode.
    EXPECT_EQ(m.Reset(), c.capable);
    // A reset at normal speed reaches every device and ends overdrive.
    bus.set_speed(Speed::kNormal);
    EXPECT_TRUE(m.Reset());
    EXPECT_FALSE(bus.devices()[0]->overdrive());
    // An ordinary match now works for every family, so the overdrive attempt has left no lasting
    // mark on the device.
    m.Byte(0x55);
    for (uint8_t b : rom) m.Byte(b);
    EXPECT_EQ(ReadMemory(m, 4), std::vector<uint8_t>(mem.begin(), mem.begin() + 4));
}

INSTANTIATE_TEST_SUITE_P(Families, OverdriveTest,
                         ::testing::Values(OverdriveCase{"Nvram64K", 0x0C, true}, OverdriveCase{"Nvram16K", 0x0A, true},
                                           OverdriveCase{"Nvram1K", 0x08, false}, OverdriveCase{"Nvram4K", 0x06, false}),
                         [](const ::testing::TestParamInfo<OverdriveCase> &info) { return std::string(info.param.name); });

// Both devices are of a capable family, so only the match decides which of them enters overdrive
// mode.
TEST(WireTest, OverdriveTrafficPassesDevicesAtNormalSpeedBy) {
    Bus bus;
    RomBytes fast = Rom(0x0C, 1), slow = Rom(0x0C, 2);
    std::vector<uint8_t> fast_mem = Pattern(8192, 1), slow_mem = Pattern(8192, 200);
    bus.Add(Make(Record(fast, fast_mem)));
    bus.Add(Make(Record(slow, slow_mem)));
    Master m(bus);
    m.Reset();
    m.Byte(0x69);
    bus.set_speed(Speed::kOverdrive);
    for (uint8_t b : fast) m.Byte(b);
    EXPECT_TRUE(bus.devices()[0]->overdrive());
    EXPECT_FALSE(bus.devices()[1]->overdrive());
    // Skip ROM at overdrive: only the device in overdrive mode answers, no wired-AND with the other.
    ASSERT_TRUE(m.Reset());
    m.Byte(0xCC);
    // If both devices answered, the first byte would be 1 & 200 = 0 and not the expected 1.
    EXPECT_EQ(ReadMemory(m, 8), std::vector<uint8_t>(fast_mem.begin(), fast_mem.begin() + 8));
}

// A large bus where most devices run their ROM layer as one group and some on their own (one in
// overdrive mode, one that misses a reset, alarming ones): every command still sees each of them.
TEST(WireTest, LargeBusAnswersEveryRomCommandAsItsDevicesWould) {
    Bus bus;
    std::vector<RomBytes> roms;
    std::set<RomBytes> unique;
    // A fixed start value gives the same 400 numbers on every run.
    uint64_t seed = 12345;
    while (roms.size() < 400) {
        // Unsigned overflow wraps, which the generator relies on. Whenever the count so far is a
        // multiple of 3, the serial is cut to one byte, so 134 of the 400 come from only 256
        // values.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // Shared first bytes give long common prefixes in the search.
        const RomBytes rom = Rom(0x0C, (seed >> 16) & (roms.size() % 3 == 0 ? 0xFFull : 0xFFFFFFFFFFFFull));
        // A duplicate is skipped and the loop draws again, as two devices with one number could
        // not be told apart.
        if (unique.insert(rom).second) roms.push_back(rom);
    }
    // Indexes of the devices that differ from the rest: one sent into overdrive, one that misses a
    // reset and two that alarm.
    const size_t fast = 7, late = 101, alarm_a = 5, alarm_b = 333;
    for (size_t i = 0; i < roms.size(); ++i) {
        // The seed is the index modulo 256, so device 333 has the pattern of seed 77.
        DeviceRecord record = Record(roms[i], Pattern(16, static_cast<uint8_t>(i)), i == alarm_a || i == alarm_b);
        // One lost presence is used up by the first reset below, so the searches after it must
        // find this device again.
        if (i == late) record.extra["faults"] = nlohmann::json::parse(R"({"lost_presence": 1})");
        bus.Add(Make(record));
    }
    Master m(bus);

    // One device at overdrive; the others do not hear overdrive traffic.
    ASSERT_TRUE(m.Reset());
    m.Byte(0x69);
    bus.set_speed(Speed::kOverdrive);
    for (uint8_t b : roms[fast]) m.Byte(b);
    EXPECT_EQ(ReadMemory(m, 4), std::vector<uint8_t>(Pattern(4, static_cast<uint8_t>(fast))));
    // Still at overdrive speed, so the presence seen here comes from the one device in that mode.
    EXPECT_TRUE(m.Reset());
    bus.set_speed(Speed::kNormal);

    // The default limit would end the search after 65 numbers. One above the population lets it
    // finish and still stops a search that repeats devices.
    const std::vector<RomBytes> found = m.SearchAll(0xF0, roms.size() + 1);
    EXPECT_EQ(found.size(), roms.size());
    EXPECT_EQ(std::set<RomBytes>(found.begin(), found.end()), unique);
    // Compares in wire order, lowest bit of byte 0 first, which is not the order of the bytes'
    // values.
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end(), [](const RomBytes &a, const RomBytes &b) {
        for (int i = 0; i < 64; ++i) {
            const bool x = (a[i / 8] >> (i % 8)) & 1, y = (b[i / 8] >> (i % 8)) & 1;
            if (x != y) return x < y;
        }
        return false;
    })) << "the search goes down the 0 branch first";

    // Takes the first and last device, the two with a special history and an ordinary one.
    for (size_t i : {size_t{0}, fast, late, size_t{200}, roms.size() - 1}) {
        m.Match(roms[i]);
        EXPECT_EQ(ReadMemory(m, 16), Pattern(16, static_cast<uint8_t>(i))) << i;
    }
    RomBytes absent = Rom(0x0C, 0xABCDEF012345);
    // Makes sure the generator did not happen to draw the number that is meant to be absent.
    ASSERT_EQ(unique.count(absent), 0u);
    m.Match(absent);
    EXPECT_EQ(ReadMemory(m, 4), std::vector<uint8_t>(4, 0xFF));

    // Read ROM: every device sends at once, the line holds the AND of all registration numbers.
    RomBytes all_and;
    // All ones is the neutral start for an AND over every number.
    all_and.fill(0xFF);
    for (const RomBytes &rom : roms)
        for (size_t b = 0; b < rom.size(); ++b) all_and[b] &= rom[b];
    ASSERT_TRUE(m.Reset());
    m.Byte(0x33);
    const std::vector<uint8_t> read_rom = m.Read(8);
    EXPECT_EQ(read_rom, std::vector<uint8_t>(all_and.begin(), all_and.end()));

    const std::vector<RomBytes> alarming = m.SearchAll(0xEC);
    EXPECT_EQ(std::set<RomBytes>(alarming.begin(), alarming.end()), (std::set<RomBytes>{roms[alarm_a], roms[alarm_b]}));
    // Devices that dropped out of the alarm search must join the next plain one.
    EXPECT_EQ(m.SearchAll(0xF0, roms.size() + 1).size(), roms.size());
}

}  // namespace

namespace {

using namespace skeinsim_test;

// The text must be valid JSON, as parse throws otherwise; whether the settings make sense is left
// to CreateDevice.
DeviceRecord WithFaults(const RomBytes &rom, const char *faults) {
    DeviceRecord record = Record(rom);
    record.extra["faults"] = nlohmann::json::parse(faults);
    return record;
}

// The family byte 0x0C must arrive as 0xF3. That the whole number comes back inverted also shows
// that the device understood the command, so only what it sends is altered.
TEST(FaultTest, FlipRateOneInvertsEverySentBit) {
    RomBytes rom = Rom(0x0C, 0x1234);
    Bus bus;
    bus.Add(Make(WithFaults(rom, R"({"flip_rate": 1.0})")));
    Master m(bus);
    ASSERT_TRUE(m.Reset());
    m.Byte(0x33);
    std::vector<uint8_t> read = m.Read(8);
    // The complement is computed as an int, so without the cast 0x0C would give -13 and not 0xF3.
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(read[i], static_cast<uint8_t>(~rom[i])) << i;
}

TEST(FaultTest, FlipsAtALowRateAreRepeatableFromTheSeed) {
    RomBytes rom = Rom(0x0C, 0x1234);
    // Every call builds a new bus and device, so the flips start again from the seed.
    auto read_rom_many = [&](const char *faults) {
        Bus bus;
        bus.Add(Make(WithFaults(rom, faults)));
        Master m(bus);
        std::vector<uint8_t> all;
        for (int i = 0; i < 50; ++i) {
            m.Reset();
            m.Byte(0x33);
            std::vector<uint8_t> r = m.Read(8);
            all.insert(all.end(), r.begin(), r.end());
        }
        return all;
    };
    std::vector<uint8_t> a = read_rom_many(R"({"flip_rate": 0.05, "flip_seed": 7})");
    EXPECT_EQ(a, read_rom_many(R"({"flip_rate": 0.05, "flip_seed": 7})"));
    EXPECT_NE(a, read_rom_many(R"({"flip_rate": 0.05, "flip_seed": 8})"));
    int flipped = 0;
    // The result holds 50 copies of the 8-byte number, so i % 8 finds the byte to compare with.
    for (size_t i = 0; i < a.size(); ++i) flipped += __builtin_popcount(a[i] ^ rom[i % 8]);
    // 50 reads of 64 bits make 3200 bits, so a rate of 0.05 should flip about 160; the bounds are
    // 64 and 320.
    EXPECT_GT(flipped, 3200 * 0.02);
    EXPECT_LT(flipped, 3200 * 0.10);
}

// Each missed reset counts down by one, and from the third on the device answers.
TEST(FaultTest, LostPresenceMissesTheFirstResets) {
    Bus bus;
    bus.Add(Make(WithFaults(Rom(0x01, 1), R"({"lost_presence": 2})")));
    Master m(bus);
    EXPECT_FALSE(m.Reset());
    EXPECT_FALSE(m.Reset());
    EXPECT_TRUE(m.Reset());
    EXPECT_TRUE(m.Reset());
}

TEST(FaultTest, BadFaultSettingsAreRefused) {
    // In turn: a rate above 1, a rate that is not a number, a negative count, and settings that
    // are not an object.
    for (const char *faults : {R"({"flip_rate": 2})", R"({"flip_rate": "x"})", R"({"lost_presence": -1})", R"([1])"}) {
        std::string error;
        EXPECT_EQ(skeinsim::CreateDevice(WithFaults(Rom(0x01, 1), faults), &error), nullptr) << faults;
        EXPECT_NE(error.find("faults"), std::string::npos) << error;
    }
}

}  // namespace
