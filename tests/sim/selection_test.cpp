// SPDX-License-Identifier: MIT
// Device selection on the simulated bus: the traffic each selection sends, and overdrive.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim_bus.h"
#include "zumf32.h"

namespace {

using zumf_test::Driver;
using zumf_test::MakeRom;
using zumf_test::Rom;
using zumf_test::SimBus;
using zumf_test::Summarise;
using zumf_test::TrafficSummary;

const Rom kNvram = MakeRom(0x0C, 0x0A0B0C);     // listed, overdrive-capable
const Rom kOther = MakeRom(0x23, 0x010203);     // listed, overdrive-capable
const Rom kUnlisted = MakeRom(0x7E, 0x0D0E0F);  // not in the family table

// Builds the block a plain match selection should send: the command 0x55, then the ROM bytes in
// stored order.
std::vector<uint8_t> MatchBlock(const Rom &rom) {
    std::vector<uint8_t> block{0x55};
    block.insert(block.end(), rom.begin(), rom.end());
    return block;
}

// Matches on the byte value alone, at whatever speed it was sent. A ROM byte equal to the command
// would count too, so a ROM used with this check must not contain that value.
bool HasWritten(const std::vector<SkeinSimEvent> &events, uint8_t byte) {
    for (const SkeinSimEvent &e : events)
        if (e.kind == SKEINSIM_EVENT_BYTE && e.written == byte) return true;
    return false;
}

// The comparison adds 1 for a speed event and 0 for other kinds, so a result of 0 means the trace
// holds no speed change.
int SpeedChanges(const std::vector<SkeinSimEvent> &events) {
    int n = 0;
    for (const SkeinSimEvent &e : events) n += e.kind == SKEINSIM_EVENT_SPEED;
    return n;
}

class SelectionTest : public ::testing::TestWithParam<Driver> {
  protected:
    void SetUp() override { bus_ = std::make_unique<SimBus>(GetParam()); }

    // Adds the devices, saves them and only then opens the session. A ROM in alarming has an
    // effect only if it is also in roms; an empty roms gives a session on an empty bus.
    void StartWith(const std::vector<Rom> &roms, const std::vector<Rom> &alarming = {}) {
        for (const Rom &rom : roms) {
            bool alarm = false;
            for (const Rom &a : alarming) alarm = alarm || a == rom;
            bus_->Add(rom, alarm);
        }
        bus_->Save();
        ASSERT_GT(bus_->Start(), 0);
    }

    int32_t h() const { return bus_->handle; }
    uint8_t *sb() { return bus_->sb(); }
    // The 1 asks for the current speed without setting it; the answer is 0 for normal and 1 for
    // overdrive. A 0 in its place would set the speed.
    int16_t Speed() { return QXSkeinCom(h(), 1, 0); }

    std::unique_ptr<SimBus> bus_;
};

TEST_P(SelectionTest, AccessSendsOneResetAndOneMatch) {
    StartWith({kNvram, kOther});
    ASSERT_EQ(bus_->Select(kNvram), 1);
    // Drops what the start and the selection left in the trace, so the counts below cover the
    // access alone.
    bus_->ClearTrace();
    EXPECT_EQ(QXAccess(h(), sb()), 1);
    const TrafficSummary t = Summarise(bus_->Trace());
    EXPECT_EQ(t.resets, 1);
    EXPECT_EQ(t.bits, 0);
    ASSERT_EQ(t.blocks.size(), 1u);
    EXPECT_EQ(t.blocks[0], MatchBlock(kNvram));
}

TEST_P(SelectionTest, StrongAccessProvesPresence) {
    // kOther alarms, kNvram is present but quiet and absent is never added, which gives both
    // strong calls a device to find and one to miss.
    StartWith({kNvram, kOther}, {kOther});
    const Rom absent = MakeRom(0x0C, 0x999999);
    struct Case {
        Rom rom;
        int16_t(QXAPI *select)(int32_t, uint8_t *);
        uint8_t command;
        int16_t expected;
    } cases[] = {
        {kNvram, QXStrongAccess, 0xF0, 1},      {kOther, QXStrongAccess, 0xF0, 1},
        {absent, QXStrongAccess, 0xF0, 0},      {kOther, QXStrongAlarmAccess, 0xEC, 1},
        {kNvram, QXStrongAlarmAccess, 0xEC, 0},
    };
    for (const Case &c : cases) {
        // Select answers 1 for the absent ROM as well: it chooses a device and does not prove that
        // it is there.
        ASSERT_EQ(bus_->Select(c.rom), 1);
        bus_->ClearTrace();
        EXPECT_EQ(c.select(h(), sb()), c.expected) << zumf_test::RomHex(c.rom);
        const TrafficSummary t = Summarise(bus_->Trace());
        EXPECT_EQ(t.resets, 1);
        ASSERT_EQ(t.blocks.size(), 1u);
        // The command byte and 24 more. The length is the same for found and missing devices, so
        // the block is sent in full either way.
        ASSERT_EQ(t.blocks[0].size(), 25u);
        EXPECT_EQ(t.blocks[0][0], c.command);
    }
}

TEST_P(SelectionTest, StrongAccessOnEmptyBusFails) {
    StartWith({});
    ASSERT_EQ(bus_->Select(kNvram), 1);
    EXPECT_EQ(QXStrongAccess(h(), sb()), 0);
}

TEST_P(SelectionTest, OverAccessLeavesTheBusAtOverdrive) {
    StartWith({kNvram, kOther});
    ASSERT_EQ(bus_->Select(kNvram), 1);
    bus_->ClearTrace();
    // Automatic overdrive has not been turned on yet; the explicit call raises the speed by
    // itself.
    ASSERT_EQ(QXOverAccess(h(), sb()), 1);
    EXPECT_EQ(Speed(), 1);
    const TrafficSummary t = Summarise(bus_->Trace());
    ASSERT_EQ(t.blocks.size(), 1u);
    std::vector<uint8_t> expected{0x69};
    expected.insert(expected.end(), kNvram.begin(), kNvram.end());
    EXPECT_EQ(t.blocks[0], expected);

    // With automatic overdrive on, the next access stays at overdrive and confirms the device
    // with a read at overdrive speed.
    ASSERT_EQ(QXAutoOverDrive(h(), sb(), 1), 1);
    bus_->ClearTrace();
    EXPECT_EQ(QXAccess(h(), sb()), 1);
    const std::vector<SkeinSimEvent> events = bus_->Trace();
    // An empty trace would let the loop below pass without checking anything.
    ASSERT_FALSE(events.empty());
    for (const SkeinSimEvent &e : events) {
        if (e.kind == SKEINSIM_EVENT_RESET || e.kind == SKEINSIM_EVENT_BYTE) {
            EXPECT_EQ(e.speed, 1);
        }
    }
    // A 0x33 without a 0x55 shows that the access confirmed the device by a read and did not fall
    // back to a match.
    EXPECT_TRUE(HasWritten(events, 0x33));
    EXPECT_FALSE(HasWritten(events, 0x55));
    EXPECT_EQ(Speed(), 1);
}

TEST_P(SelectionTest, AutomaticOverdriveSelectsAtOverdrive) {
    StartWith({kNvram, kOther});
    ASSERT_EQ(QXAutoOverDrive(h(), sb(), 1), 1);
    ASSERT_EQ(bus_->Select(kOther), 1);
    // Selecting leaves the speed alone even with automatic overdrive on; the access is what raises
    // it.
    EXPECT_EQ(Speed(), 0);
    EXPECT_EQ(QXAccess(h(), sb()), 1);
    EXPECT_EQ(Speed(), 1);
    // Turning it off brings the bus back to normal speed; the next access is a plain match.
    ASSERT_EQ(QXAutoOverDrive(h(), sb(), 0), 1);
    EXPECT_EQ(Speed(), 0);
    bus_->ClearTrace();
    EXPECT_EQ(QXAccess(h(), sb()), 1);
    const TrafficSummary t = Summarise(bus_->Trace());
    ASSERT_EQ(t.blocks.size(), 1u);
    EXPECT_EQ(t.blocks[0], MatchBlock(kOther));
}

TEST_P(SelectionTest, SelectingAnotherDeviceReturnsToNormalSpeed) {
    StartWith({kNvram, kOther});
    ASSERT_EQ(QXAutoOverDrive(h(), sb(), 1), 1);
    ASSERT_EQ(bus_->Select(kNvram), 1);
    ASSERT_EQ(QXAccess(h(), sb()), 1);
    ASSERT_EQ(Speed(), 1);
    // The bus is at overdrive for kNvram here. Selecting kOther lowers the speed at once, before
    // any access to it.
    ASSERT_EQ(bus_->Select(kOther), 1);
    EXPECT_EQ(Speed(), 0);
    EXPECT_EQ(QXAccess(h(), sb()), 1);
    EXPECT_EQ(Speed(), 1);
}

TEST_P(SelectionTest, BadAutoOverdriveModeChangesNothing) {
    StartWith({kNvram});
    ASSERT_EQ(bus_->Select(kNvram), 1);
    // 256 has a low byte of 0, so it would pass as "off" if the mode were cut to 8 bits.
    for (int16_t mode : {2, -1, 256}) EXPECT_EQ(QXAutoOverDrive(h(), sb(), mode), 0);
    bus_->ClearTrace();
    EXPECT_EQ(QXAccess(h(), sb()), 1);  // still off: a plain match at normal speed
    EXPECT_EQ(SpeedChanges(bus_->Trace()), 0);
    EXPECT_FALSE(HasWritten(bus_->Trace(), 0x69));

    ASSERT_EQ(QXAutoOverDrive(h(), sb(), 1), 1);
    // Repeated with the mode on, because a refused value that switched it off would go unnoticed
    // in the first half.
    EXPECT_EQ(QXAutoOverDrive(h(), sb(), 2), 0);
    EXPECT_EQ(QXAccess(h(), sb()), 1);  // still on
    EXPECT_EQ(Speed(), 1);
}

TEST_P(SelectionTest, UnlistedFamilyNeverTriesOverdrive) {
    StartWith({kUnlisted});
    ASSERT_EQ(QXAutoOverDrive(h(), sb(), 1), 1);
    ASSERT_EQ(bus_->Select(kUnlisted), 1);
    bus_->ClearTrace();
    EXPECT_EQ(QXAccess(h(), sb()), 1);
    const std::vector<SkeinSimEvent> events = bus_->Trace();
    // The mode is on, yet neither the overdrive command nor a speed change may appear, so the
    // family is judged before any overdrive traffic.
    EXPECT_FALSE(HasWritten(events, 0x69));
    EXPECT_EQ(SpeedChanges(events), 0);
    const TrafficSummary t = Summarise(events);
    ASSERT_EQ(t.blocks.size(), 1u);
    EXPECT_EQ(t.blocks[0], MatchBlock(kUnlisted));
}

TEST_P(SelectionTest, AccessOnEmptyBusFails) {
    StartWith({});
    ASSERT_EQ(bus_->Select(kNvram), 1);
    EXPECT_EQ(QXAccess(h(), sb()), 0);
    EXPECT_EQ(QXOverAccess(h(), sb()), 0);
    // The failed overdrive attempt must not leave the bus at overdrive.
    EXPECT_EQ(Speed(), 0);
}

TEST_P(SelectionTest, EndedSessionIsRefused) {
    StartWith({kNvram});
    ASSERT_EQ(bus_->Select(kNvram), 1);
    // Copied before End, so the calls below pass the number of a session that did exist.
    const int32_t ended = h();
    bus_->End();
    EXPECT_EQ(QXAccess(ended, sb()), ZUMF_SESSION_INVALID);
    EXPECT_EQ(QXOverAccess(ended, sb()), ZUMF_SESSION_INVALID);
    EXPECT_EQ(QXStrongAccess(ended, sb()), ZUMF_SESSION_INVALID);
    EXPECT_EQ(QXAutoOverDrive(ended, sb(), 1), ZUMF_SESSION_INVALID);
}

// An overdrive selection that the read at overdrive does not confirm (here: the device is not on
// the bus) is remembered; later accesses of that device no longer try overdrive, others still do.
TEST_P(SelectionTest, UnconfirmedOverdriveIsNotTriedAgain) {
    // The serial depends on the driver, so the two runs of this test select different devices.
    const Rom absent = MakeRom(0x0C, 0x0BADBAD + static_cast<int>(GetParam()));
    StartWith({kNvram});
    ASSERT_EQ(QXAutoOverDrive(h(), sb(), 1), 1);
    ASSERT_EQ(bus_->Select(absent), 1);
    bus_->ClearTrace();
    EXPECT_EQ(QXAccess(h(), sb()), 1);  // the plain match echo cannot tell
    std::vector<SkeinSimEvent> events = bus_->Trace();
    EXPECT_TRUE(HasWritten(events, 0x69));
    // The confirming read's reset at overdrive finds no device in overdrive mode.
    bool overdrive_reset = false;
    for (const SkeinSimEvent &e : events)
        overdrive_reset = overdrive_reset || (e.kind == SKEINSIM_EVENT_RESET && e.speed == 1 && e.read == 0);
    EXPECT_TRUE(overdrive_reset);
    // After the failed confirmation the same access goes back to normal speed and sends the plain
    // match.
    EXPECT_TRUE(HasWritten(events, 0x55));
    EXPECT_EQ(Speed(), 0);

    bus_->ClearTrace();
    EXPECT_EQ(QXAccess(h(), sb()), 1);
    events = bus_->Trace();
    EXPECT_FALSE(HasWritten(events, 0x69));
    const TrafficSummary t = Summarise(events);
    ASSERT_EQ(t.blocks.size(), 1u);
    EXPECT_EQ(t.blocks[0], MatchBlock(absent));

    // Goes to another device and back: kNvram still reaches overdrive, and the detour does not
    // clear what was remembered for absent.
    ASSERT_EQ(bus_->Select(kNvram), 1);
    EXPECT_EQ(QXAccess(h(), sb()), 1);
    EXPECT_EQ(Speed(), 1);
    ASSERT_EQ(bus_->Select(absent), 1);
    bus_->ClearTrace();
    EXPECT_EQ(QXAccess(h(), sb()), 1);
    EXPECT_FALSE(HasWritten(bus_->Trace(), 0x69));
}

// Runs each test once per driver and puts the driver's name in the test name.
INSTANTIATE_TEST_SUITE_P(BothDrivers, SelectionTest, ::testing::Values(Driver::Fallback, Driver::Native),
                         [](const auto &info) { return zumf_test::DriverName(info.param); });

}  // namespace
