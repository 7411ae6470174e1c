// SPDX-License-Identifier: MIT
// The device check every memory and file operation starts with, against the current device of a
// session on the simulated bus.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/device_check.h"
#include "net/family_table.h"
#include "net/state_buffer.h"
#include "sim_bus.h"
#include "zumf32.h"

namespace {

using zumf_test::Driver;
using zumf_test::MakeRom;
using zumf_test::Rom;
using zumf_test::SimBus;

// The first argument is the family code, which becomes the first byte of the ROM code and picks
// the row of the family table. The serial numbers differ, so no two devices share a ROM code.
const Rom kNvram = MakeRom(0x0C, 1);
const Rom kEprom = MakeRom(0x0B, 2);
const Rom kOtherEprom = MakeRom(0x09, 3);
const Rom kSerialOnly = MakeRom(0x01, 4);
const Rom kAdc = MakeRom(0x20, 5);
const Rom kTimeChip = MakeRom(0x24, 6);
const Rom kUnlisted = MakeRom(0x7E, 7);

// ForEprom means a pending program job that belongs to kEprom, whichever device the case then
// checks.
enum class Job { None, ForEprom };

struct CheckCase {
    const char *name;
    Rom device;
    int mode;
    Job job;
    int16_t expected;
    int flag_after;  // program-job flag after the check
};

// Mode 1 reads and mode 0 writes; 0x101 passes as a read because the higher bits are ignored. A
// job survives work on its own device and a read of another EPROM. Writing the other EPROM ends it
// and gives -21, and using the NVRAM in either mode ends it although the check succeeds. The two
// -2 cases with a job leave it pending.
const CheckCase kCases[] = {
    {"ReadNvram", kNvram, 1, Job::None, 1, 0},
    {"WriteNvram", kNvram, 0, Job::None, 1, 0},
    {"ReadAdc", kAdc, 1, Job::None, 1, 0},
    {"WriteAdc", kAdc, 0, Job::None, -2, 0},
    {"ReadWithoutMemory", kSerialOnly, 1, Job::None, -2, 0},
    {"WriteWithoutMemory", kSerialOnly, 0, Job::None, -2, 0},
    {"OtherMode", kNvram, 2, Job::None, -2, 0},
    {"OnlyLowModeBitsCount", kNvram, 0x101, Job::None, 1, 0},
    {"WriteEpromWithoutJob", kEprom, 0, Job::None, -21, 0},
    {"ReadEpromWithoutJob", kEprom, 1, Job::None, 1, 0},
    {"WriteEpromOwnJob", kEprom, 0, Job::ForEprom, 1, 1},
    {"ReadEpromOwnJob", kEprom, 1, Job::ForEprom, 1, 1},
    {"WriteOtherEpromEndsJob", kOtherEprom, 0, Job::ForEprom, -21, 0},
    {"ReadOtherEpromKeepsJob", kOtherEprom, 1, Job::ForEprom, 1, 1},
    {"ReadNvramEndsJob", kNvram, 1, Job::ForEprom, 1, 0},
    {"WriteNvramEndsJob", kNvram, 0, Job::ForEprom, 1, 0},
    {"UnlistedKeepsJob", kUnlisted, 1, Job::ForEprom, -2, 1},
    {"ListedZeroKeepsJob", kTimeChip, 0, Job::ForEprom, -2, 1},
};

class DeviceCheckTest : public ::testing::TestWithParam<std::tuple<Driver, CheckCase>> {};

TEST_P(DeviceCheckTest, DecidesAndKeepsOrEndsTheProgramJob) {
    const CheckCase &c = std::get<1>(GetParam());
    SimBus bus(std::get<0>(GetParam()));
    bus.Save();
    ASSERT_GT(bus.Start(), 0);
    // The device is selected before the job is set up, because selecting a device other than the
    // job's owner would clear the flag before the check ran.
    ASSERT_EQ(bus.Select(c.device), 1);
    if (c.job == Job::ForEprom) {
        *zumf::ProgramJobFlag(bus.handle, bus.sb()) = 1;
        // The eight ROM bytes at the start of the job area name the job's owner; the check
        // compares the current device with them.
        std::memcpy(zumf::ProgramJobArea(bus.handle, bus.sb()), kEprom.data(), 8);
    }
    uint8_t record[zumf::family::kRawSize] = {0};
    EXPECT_EQ(zumf::CheckMemoryDevice(bus.handle, bus.sb(), c.mode, record), c.expected);
    EXPECT_EQ(*zumf::ProgramJobFlag(bus.handle, bus.sb()), c.flag_after);
    // The record is compared with the family table only after a successful check; for refused
    // devices its contents are left open.
    if (c.expected == 1) {
        const zumf::FamilyRow &row = zumf::FamilyRowFor(c.device[0]);
        EXPECT_EQ(record[zumf::family::kLastPage], row.last_page);
        EXPECT_EQ(record[zumf::family::kMemoryType], row.memory_type);
        EXPECT_EQ(record[zumf::family::kBitmapPage], row.bitmap_page);
    }
}

// Runs every case on both drivers, 36 tests in all. The driver's name goes in front of the case
// name because test names in a suite must be unique.
INSTANTIATE_TEST_SUITE_P(BothDrivers, DeviceCheckTest,
                         ::testing::Combine(::testing::Values(Driver::Fallback, Driver::Native),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto &info) {
                             return zumf_test::DriverName(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A null buffer and a buffer whose sixteen slots belong to other ports must both be refused as an
// invalid session, though the session on the bus is valid.
TEST(DeviceCheck, NoPortSlotOrBuffer) {
    SimBus bus(Driver::Fallback);
    bus.Save();
    ASSERT_GT(bus.Start(), 0);
    uint8_t record[zumf::family::kRawSize] = {0};
    EXPECT_EQ(zumf::CheckMemoryDevice(bus.handle, nullptr, 1, record), ZUMF_SESSION_INVALID);
    std::vector<uint8_t> full(ZUMF_STATE_BUFFER_SIZE, 0);
    for (int other = 0; other < 16; ++other) ASSERT_NE(zumf::FindPortSlot(0x90 + other, full.data()), nullptr);
    EXPECT_EQ(zumf::CheckMemoryDevice(bus.handle, full.data(), 1, record), ZUMF_SESSION_INVALID);
}

// QXRom keeps a pending program job only while the job's own device is written.
TEST(DeviceCheck, RomWriteOfAnotherDeviceEndsTheJob) {
    SimBus bus(Driver::Fallback);
    bus.Save();
    ASSERT_GT(bus.Start(), 0);
    ASSERT_EQ(bus.Select(kEprom), 1);
    // The pointer leads into the session's state buffer, so the later expectations see each change
    // that the calls make to the flag.
    uint8_t *flag = zumf::ProgramJobFlag(bus.handle, bus.sb());
    *flag = 1;
    std::memcpy(zumf::ProgramJobArea(bus.handle, bus.sb()), kEprom.data(), 8);
    EXPECT_EQ(bus.Select(kEprom), 1);
    EXPECT_EQ(*flag, 1);
    EXPECT_EQ(bus.Current(), kEprom);  // a read keeps it too
    EXPECT_EQ(*flag, 1);
    // Selecting the other EPROM clears the flag, yet the selection itself succeeds and the new
    // device becomes current.
    EXPECT_EQ(bus.Select(kOtherEprom), 1);
    EXPECT_EQ(*flag, 0);
    EXPECT_EQ(bus.Current(), kOtherEprom);
}

}  // namespace
