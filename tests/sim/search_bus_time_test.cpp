// SPDX-License-Identifier: MIT
// What one search of the whole bus costs in bus time, at normal and at overdrive speed, for buses
// of 0 to 16 devices: the figures `zumf watch`'s manual gives for choosing its interval.
#include <gtest/gtest.h>

#include <cstdio>

#include "sim_bus.h"
#include "zumf32.h"

namespace {

using zumf_test::MakeRom;
using zumf_test::SimBus;

constexpr uint8_t kOverdriveSkip = 0x3C;
constexpr int16_t kSpeedSet = 0, kOverdrive = 1;
// The simulator's model: a reset and a time slot at each speed, in ns.
constexpr uint64_t kResetNs[] = {960000, 100000}, kSlotNs[] = {70000, 10000};
// One device found: the command byte, then two read slots and one write slot per bit.
constexpr uint64_t kSlotsPerDevice = 8 + 64 * 3;

// Bus time of QXFirst, QXNext, ... until the search ends; the devices found are counted.
uint64_t SearchBusTime(SimBus &bus, bool overdrive, int *found) {
    if (overdrive) {
        // Every device is put to overdrive (at normal speed) before the search runs at overdrive.
        QXTouchReset(bus.handle);  // no presence on an empty bus
        QXTouchByte(bus.handle, kOverdriveSkip);
        EXPECT_EQ(QXSkeinCom(bus.handle, kSpeedSet, kOverdrive), 1);
    }
    bus.ClearTrace();
    *found = 0;
    for (int16_t r = QXFirst(bus.handle, bus.sb()); r == 1; r = QXNext(bus.handle, bus.sb())) ++*found;
    return bus.BusTimeNs();
}

TEST(SearchBusTimeTest, OneResetAndTwoHundredSlotsPerDevice) {
    for (int devices : {0, 1, 2, 4, 8, 16}) {
        for (int speed = 0; speed < 2; ++speed) {
            SimBus bus;
            for (int i = 0; i < devices; ++i) bus.Add(MakeRom(0x0C, 0x100 + static_cast<uint64_t>(i) * 0x1111));
            bus.Save();
            ASSERT_GT(bus.Start(), 0);
            int found = 0;
            const uint64_t ns = SearchBusTime(bus, speed == 1, &found);
            EXPECT_EQ(found, devices);
            // An empty bus answers the first reset without presence; else one reset per device.
            const uint64_t expected =
                devices == 0 ? kResetNs[speed] : devices * (kResetNs[speed] + kSlotsPerDevice * kSlotNs[speed]);
            EXPECT_EQ(ns, expected) << devices << " devices, " << (speed ? "overdrive" : "normal");
            std::printf("search of %2d devices at %-9s speed: %8.3f ms of bus time\n", devices,
                        speed ? "overdrive" : "normal", static_cast<double>(ns) / 1e6);
        }
    }
}

}  // namespace
