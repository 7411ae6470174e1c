// SPDX-License-Identifier: MIT
// The packet cache seen from the bus: directory and bitmap pages read within 8 seconds reach the
// bus once, and again after 8 seconds, also across the wrap of the tick. The tick is the test's.
#include <chrono>
#include <string>
#include <vector>

#include "fs_image.h"

namespace {

bool g_manual_tick;
uint32_t g_tick;

// Real milliseconds unless a test has taken the tick over.
uint32_t TestTick() {
    if (g_manual_tick) return g_tick;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Layout of the library's clock hook record: tick source, sleep (null: the real one).
struct ClockHooks {
    uint32_t (*tick)();
    void (*sleep)(uint32_t);
};

}  // namespace

extern "C" const ClockHooks ZumfTestClockHooks = {&TestTick, nullptr};

namespace {

using namespace fs_image;
using transport_test::BusUser;
using transport_test::Device;
using transport_test::Driver;

constexpr uint8_t kNvram64 = 0x0A;
constexpr uint8_t kReadMemory = 0xF0;

uint64_t NextSerial() {
    static uint64_t serial = 0x5C0000;
    return ++serial;
}

// Pages the library read with a fresh packet read command (Match ROM, RomCode, 0xF0, address).
std::vector<int> PagesRead(const std::vector<SkeinSimEvent> &trace) {
    std::vector<int> pages;
    for (const Bytes &block : zumf_test::Summarise(trace).blocks)
        if (block.size() >= 12 && block[0] == transport_test::kMatchRom && block[9] == kReadMemory)
            pages.push_back((block[10] | block[11] << 8) / transport_test::kPageSize);
    return pages;
}

struct TickCase {
    const char *name;
    uint32_t first;      // tick of the first listing
    uint32_t later;      // ms after it of the second
    bool reaches_bus;    // the second listing reads the pages again
};

class CacheTrafficTest : public ::testing::TestWithParam<std::tuple<Driver, TickCase>>, public BusUser {
  protected:
    CacheTrafficTest() : BusUser(std::get<0>(GetParam())) {}
    void TearDown() override { g_manual_tick = false; }

    std::vector<int> ListingReads(int16_t expected) {
        bus.ClearTrace();
        uint8_t e[ZUMF_FILE_ENTRY_SIZE] = {};
        EXPECT_EQ(QXFirstFile(bus.handle, bus.sb(), e), expected);
        EXPECT_EQ(std::string(e, e + 4), "FILE");
        return PagesRead(bus.Trace());
    }
};

TEST_P(CacheTrafficTest, DirectoryAndBitmapPagesReachTheBusOncePerEightSeconds) {
    const TickCase &c = std::get<1>(GetParam());
    Image image(64);
    image.Packet(0, DirectoryPage(FileRoot(1, 1), {Entry("FILE", 1, 2, 1)}, 0));
    image.Packet(1, {0x07, 0, 0, 0, 0, 0, 0, 0, 0});
    image.FilePage(2, "cached");
    Start({Device(kNvram64, NextSerial(), image.memory)});

    g_manual_tick = true;
    g_tick = c.first;
    // The root page once (the bitmap read finds it cached), then the bitmap file page.
    EXPECT_EQ(ListingReads(204), (std::vector<int>{0, 1}));
    g_tick = c.first + c.later;
    EXPECT_EQ(ListingReads(204), c.reaches_bus ? (std::vector<int>{0, 1}) : std::vector<int>{});
}

const TickCase kTickCases[] = {
    {"AtOnce", 100000, 0, false},
    {"WithinEightSeconds", 100000, 7999, false},
    {"AtEightSeconds", 100000, 8000, true},
    {"MuchLater", 100000, 60000, true},
    {"AcrossTheWrapWithin", 0xFFFFF000u, 7999, false},
    {"AcrossTheWrapAfter", 0xFFFFF000u, 8000, true},
    {"StoredJustBeforeTheWrap", 0xFFFFFFF0u, 100, false},
};
INSTANTIATE_TEST_SUITE_P(Ticks, CacheTrafficTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kTickCases)),
                         transport_test::CaseParamName<TickCase>);

// Another program may have the port between two sessions of this one: what the first session
// read is read again in the next, however soon, and the change shows. Within a session the cache
// answers as before.
class SessionCacheTest : public transport_test::TransportTest {
  protected:
    void TearDown() override { g_manual_tick = false; }

    std::vector<int> ListingReads(const char *expected_name) {
        bus.ClearTrace();
        uint8_t e[ZUMF_FILE_ENTRY_SIZE] = {};
        EXPECT_EQ(QXFirstFile(bus.handle, bus.sb(), e), 204);
        EXPECT_EQ(std::string(e, e + 4), expected_name);
        return PagesRead(bus.Trace());
    }
};

TEST_P(SessionCacheTest, ANewSessionReadsThePagesAgainAndSeesAnotherProgramsChange) {
    Image image(64);
    image.Packet(0, DirectoryPage(FileRoot(1, 1), {Entry("FILE", 1, 2, 1)}, 0));
    image.Packet(1, {0x07, 0, 0, 0, 0, 0, 0, 0, 0});
    image.FilePage(2, "cached");
    const zumf_test::DeviceSpec device = Device(kNvram64, NextSerial(), image.memory);
    Start({device});
    g_manual_tick = true;
    g_tick = 100000;
    EXPECT_EQ(ListingReads("FILE"), (std::vector<int>{0, 1}));
    EXPECT_EQ(ListingReads("FILE"), std::vector<int>{});

    // Between the sessions the root entry is renamed, as another program would.
    bus.End();
    image.Packet(0, DirectoryPage(FileRoot(1, 1), {Entry("FILF", 1, 2, 1)}, 0));
    nlohmann::json file = bus.BusFile();
    file["devices"][0]["memory"] = zumf_test::Hex(image.memory);
    zumf_test::WriteFile(bus.BusFilePath(), file.dump());

    g_tick += 1;
    ASSERT_GT(bus.Start(), 0);
    ASSERT_EQ(bus.Select(device.rom), 1);
    EXPECT_EQ(ListingReads("FILF"), (std::vector<int>{0, 1}));
    EXPECT_EQ(ListingReads("FILF"), std::vector<int>{});
}
INSTANTIATE_TEST_SUITE_P(Drivers, SessionCacheTest, TRANSPORT_BOTH_DRIVERS, transport_test::DriverParamName);

}  // namespace
