// SPDX-License-Identifier: MIT
// A failed overdrive match after the bus went to overdrive: the bus returns to normal speed, and
// an automatic-overdrive access then selects the device with a normal match. The simulated bus
// never fails there, so a small fault-injecting driver is put into the entry table of an unused
// port type, the one point through which the library reaches every driver.
#include <gtest/gtest.h>

#include <vector>

#include "api/dispatch.h"
#include "api/fallbacks.h"
#include "zumf32.h"

namespace {

constexpr int kFakePortType = 14;
constexpr int32_t kHandle = kFakePortType << 4 | 3;

enum class Fault { None, ShortBlock, WrongEcho };

// The fake bus: every device answers, bytes are echoed, the overdrive link is faulty.
struct FakeBus {
    int16_t speed = 0;
    Fault fault = Fault::None;
    std::vector<int> block_speeds;  // speed of each block stream
    uint8_t rom[8] = {0};           // the one device, which answers a read ROM command
} g_bus;

constexpr uint8_t kReadRom = 0x33;

int16_t QXAPI ValidSession(int32_t) { return 1; }
int16_t QXAPI PortSetup(int32_t) { return 1; }
int16_t QXAPI TouchReset(int32_t) { return 1; }
int16_t QXAPI TouchByte(int32_t, int16_t byte) { return byte & 0xFF; }
int16_t QXAPI SkeinCom(int32_t, int16_t operation, int16_t value) {
    if (operation == 1) return g_bus.speed;
    g_bus.speed = value;
    return value;
}
int16_t QXAPI BlockStream(int32_t, uint8_t *buffer, int16_t length) {
    g_bus.block_speeds.push_back(g_bus.speed);
    if (g_bus.speed == 1 && g_bus.fault == Fault::ShortBlock) return static_cast<int16_t>(length - 1);
    if (g_bus.speed == 1 && g_bus.fault == Fault::WrongEcho && length > 2) buffer[2] ^= 0x10;
    if (length == 9 && buffer[0] == kReadRom)
        for (int i = 0; i < 8; ++i) buffer[1 + i] = g_bus.rom[i];
    return length;
}

class OverdriveFailureTest : public ::testing::TestWithParam<Fault> {
  protected:
    void SetUp() override {
        g_bus = FakeBus{};
        g_bus.fault = GetParam();
        void **slot = zumf::g_entry_table[kFakePortType].slot;
        slot[ZUMF_SLOT_VALID_SESSION] = reinterpret_cast<void *>(&ValidSession);
        slot[ZUMF_SLOT_PORT_SETUP] = reinterpret_cast<void *>(&PortSetup);
        slot[ZUMF_SLOT_TOUCH_RESET] = reinterpret_cast<void *>(&TouchReset);
        slot[ZUMF_SLOT_TOUCH_BYTE] = reinterpret_cast<void *>(&TouchByte);
        slot[ZUMF_SLOT_SKEIN_COM] = reinterpret_cast<void *>(&SkeinCom);
        slot[ZUMF_SLOT_BLOCK_STREAM] = reinterpret_cast<void *>(&BlockStream);
        slot[ZUMF_SLOT_BLOCK_IO] = reinterpret_cast<void *>(&zumf::fallback::BlockIO);
        slot[ZUMF_SLOT_ROM] = reinterpret_cast<void *>(&zumf::fallback::Rom);
        slot[ZUMF_SLOT_ACCESS] = reinterpret_cast<void *>(&zumf::fallback::Access);
        slot[ZUMF_SLOT_OVER_ACCESS] = reinterpret_cast<void *>(&zumf::fallback::OverAccess);
        slot[ZUMF_SLOT_AUTO_OVER_DRIVE] = reinterpret_cast<void *>(&zumf::fallback::AutoOverDrive);
        zumf::g_driver_loaded[kFakePortType] = 1;
        // An overdrive-capable device (family 0x0C) with a serial of its own to this test.
        int16_t rom[8] = {0x0C, 0x5A, 0x11, 0x22, 0x33, 0x44, 0x55, 0};
        uint8_t bytes[7];
        for (int i = 0; i < 7; ++i) bytes[i] = static_cast<uint8_t>(rom[i]);
        rom[7] = static_cast<int16_t>(QXCRC(7, bytes, 0, 0));
        for (int i = 0; i < 8; ++i) g_bus.rom[i] = static_cast<uint8_t>(rom[i]);
        ASSERT_EQ(QXRom(kHandle, state_.data(), rom), 1);
    }
    void TearDown() override {
        zumf::g_driver_loaded[kFakePortType] = 0;
        zumf::g_entry_table[kFakePortType] = zumf::DriverEntryTable{};
    }
    std::vector<uint8_t> state_ = std::vector<uint8_t>(ZUMF_STATE_BUFFER_SIZE, 0);
};

TEST_P(OverdriveFailureTest, FailedOverdriveMatchEndsAtNormalSpeed) {
    const int16_t expected = GetParam() == Fault::None        ? 1
                             : GetParam() == Fault::ShortBlock ? ZUMF_NET_BLOCK_INCOMPLETE
                                                               : 0;
    EXPECT_EQ(QXOverAccess(kHandle, state_.data()), expected);
    EXPECT_EQ(g_bus.speed, GetParam() == Fault::None ? 1 : 0);
    EXPECT_EQ(g_bus.block_speeds, std::vector<int>{1});
}

TEST_P(OverdriveFailureTest, AutomaticAccessFallsBackToANormalMatch) {
    ASSERT_EQ(QXAutoOverDrive(kHandle, state_.data(), 1), 1);
    EXPECT_EQ(QXAccess(kHandle, state_.data()), 1);
    if (GetParam() == Fault::None) {
        // Overdrive match, then the confirming read at overdrive.
        EXPECT_EQ(g_bus.block_speeds, (std::vector<int>{1, 1}));
        EXPECT_EQ(g_bus.speed, 1);
    } else {
        // Overdrive match fails; the match that follows runs at normal speed.
        EXPECT_EQ(g_bus.block_speeds, (std::vector<int>{1, 0}));
        EXPECT_EQ(g_bus.speed, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, OverdriveFailureTest,
                         ::testing::Values(Fault::None, Fault::ShortBlock, Fault::WrongEcho),
                         [](const auto &info) {
                             return info.param == Fault::None         ? std::string("None")
                                    : info.param == Fault::ShortBlock ? std::string("ShortBlock")
                                                                      : std::string("WrongEcho");
                         });

}  // namespace
