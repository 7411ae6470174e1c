// SPDX-License-Identifier: MIT
// Memory devices behind the serial driver: selection, packet reads and writes on NVRAM and EEPROM,
// what a line without strong pull-up and programming pulse refuses, and the round trips of a page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "serial_line_fixture.h"

namespace zumf_test {
namespace {

class SerialDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bus.Add(nvram).Add(eeprom).Add(eprom);
        bus.Save();
        line = std::make_unique<EmulatedLine>(bus, 0);
        bus.WriteRegistry(SerialRegistry({{0, line->path()}}));
        session = std::make_unique<SerialSession>(0);
        handle = session->handle;
        ASSERT_GT(handle, 0);
    }
    void TearDown() override { session.reset(); }
    int16_t Select(const Rom &rom) {
        int16_t r[ZUMF_ROM_SIZE];
        for (int i = 0; i < ZUMF_ROM_SIZE; ++i) r[i] = rom[static_cast<size_t>(i)];
        return QXRom(handle, sb.data(), r);
    }

    const Rom nvram = MakeRom(0x0C, 0x00A1B2C3);
    const Rom eeprom = MakeRom(0x23, 0x00445566);
    const Rom eprom = MakeRom(0x0B, 0x00778899);
    SimBus bus{Driver::Fallback, 0};
    std::unique_ptr<EmulatedLine> line;
    std::unique_ptr<SerialSession> session;
    int32_t handle = 0;
    std::vector<uint8_t> sb = std::vector<uint8_t>(ZUMF_STATE_BUFFER_SIZE, 0);
};

TEST_F(SerialDeviceTest, SelectsPresentDevicesOnly) {
    for (const Rom &rom : {nvram, eeprom, eprom}) {
        ASSERT_EQ(Select(rom), 1);
        EXPECT_EQ(QXAccess(handle, sb.data()), 1) << RomHex(rom);
        EXPECT_EQ(QXStrongAccess(handle, sb.data()), 1) << RomHex(rom);
    }
    // Match ROM cannot tell an absent device (its echo is what was sent); the search-based
    // selection can.
    ASSERT_EQ(Select(MakeRom(0x0C, 0x999)), 1);
    EXPECT_EQ(QXStrongAccess(handle, sb.data()), 0);
}

// Packet writes go through the scratchpad; the EEPROM devices' copy needs the strong pull-up,
// which a UART cannot give: there the write fails and the page keeps what it held.
struct WriteCase {
    uint8_t family;
    int16_t page;
    bool writes;
};

class SerialWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SerialWriteTest, PacketWriteThenRead) {
    const WriteCase c = GetParam();
    const Rom rom = MakeRom(c.family, 0x00123456);
    SimBus bus(Driver::Fallback, 0);
    bus.Add(rom).Save();
    std::vector<uint8_t> old_data(12, 0xA5), data(29), back(32, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(c.page * 16 + i);
    // A packet the device held before, written on the simulator's own port.
    ASSERT_GT(bus.Start(), 0);
    ASSERT_EQ(bus.Select(rom), 1);
    ASSERT_EQ(QXWritePacket(bus.handle, bus.sb(), c.page, old_data.data(), 12), 12);
    bus.End();
    const std::vector<uint8_t> before = bus.Memory(rom);

    EmulatedLine line(bus, 0);
    bus.WriteRegistry(SerialRegistry({{0, line.path()}}));
    auto session = std::make_unique<SerialSession>(0);
    const int32_t h = session->handle;
    ASSERT_GT(h, 0);
    std::vector<uint8_t> sb(ZUMF_STATE_BUFFER_SIZE, 0);
    int16_t r8[ZUMF_ROM_SIZE];
    for (int i = 0; i < ZUMF_ROM_SIZE; ++i) r8[i] = rom[static_cast<size_t>(i)];
    ASSERT_EQ(QXRom(h, sb.data(), r8), 1);
    ASSERT_EQ(QXReadPacket(h, sb.data(), c.page, back.data(), 32), 12);
    EXPECT_EQ(Hex(std::vector<uint8_t>(back.begin(), back.begin() + 12)), Hex(old_data));

    const int16_t w = QXWritePacket(h, sb.data(), c.page, data.data(), static_cast<int16_t>(data.size()));
    if (c.writes) {
        ASSERT_EQ(w, static_cast<int16_t>(data.size()));
        ASSERT_EQ(QXReadPacket(h, sb.data(), c.page, back.data(), 32), static_cast<int16_t>(data.size()));
        EXPECT_EQ(Hex(std::vector<uint8_t>(back.begin(), back.begin() + 29)), Hex(data));
    } else {
        EXPECT_LT(w, 0);
        ASSERT_EQ(QXReadPacket(h, sb.data(), c.page, back.data(), 32), 12);
    }
    session.reset();
    line.Stop();
    // What the device holds, from the simulator: the new packet, or the old memory unchanged.
    const std::vector<uint8_t> memory = bus.Memory(rom);
    if (c.writes) {
        ASSERT_GE(memory.size(), static_cast<size_t>(c.page + 1) * 32);
        EXPECT_EQ(memory[static_cast<size_t>(c.page) * 32], data.size());
        EXPECT_EQ(Hex(std::vector<uint8_t>(memory.begin() + c.page * 32 + 1, memory.begin() + c.page * 32 + 30)),
                  Hex(data));
    } else {
        EXPECT_EQ(Hex(memory), Hex(before));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, SerialWriteTest,
                         ::testing::Values(WriteCase{0x0C, 7, true}, WriteCase{0x06, 2, true},
                                           WriteCase{0x1D, 5, true}, WriteCase{0x14, 0, false},
                                           WriteCase{0x23, 3, false}, WriteCase{0x18, 2, true}, WriteCase{0x21, 1, true}, WriteCase{0x1A, 3, true}),
                         [](const ::testing::TestParamInfo<WriteCase> &info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "family_%02X", info.param.family);
                             return std::string(name);
                         });

TEST_F(SerialDeviceTest, EpromReadsButCannotBeProgrammed) {
    ASSERT_EQ(Select(eprom), 1);
    std::vector<uint8_t> page(40, 0);
    EXPECT_EQ(QXExtendedReadPage(handle, sb.data(), 0, page.data(), 0), 32);
    EXPECT_EQ(QXSkeinLevel(handle, 0, 1, 0), -3);
    EXPECT_EQ(QXProgramPulse(handle), -3);
    int16_t bits = 0;
    const int16_t r = QXProgramByte(handle, sb.data(), 0x5A, 0, 0, &bits, 0);
    EXPECT_LT(r, 0);
    // Nothing was programmed.
    const std::vector<uint8_t> memory = bus.Memory(eprom);
    EXPECT_TRUE(memory.empty() || memory[0] == 0xFF);
}

TEST_F(SerialDeviceTest, PageReadCostsTwoRoundTrips) {
    ASSERT_EQ(Select(nvram), 1);
    std::vector<uint8_t> data(29, 0x3C), back(32);
    ASSERT_EQ(QXWritePacket(handle, sb.data(), 2, data.data(), 29), 29);
    ClearSerialTraffic();
    ASSERT_EQ(QXReadPacket(handle, sb.data(), 2, back.data(), 32), 29);
    const SkeinSerialTraffic t = SerialTraffic(0);
    // Reset, then Match ROM, the read command and the page in one exchange.
    EXPECT_EQ(t.round_trips, 2u);
    EXPECT_LE(t.round_trips, 3u);
    EXPECT_EQ(t.resets, 1u);
}

TEST_F(SerialDeviceTest, OverdriveIsNeverEntered) {
    EXPECT_EQ(QXSkeinCom(handle, 0, 1), 0);
    EXPECT_EQ(QXSkeinCom(handle, 1, 0), 0);
    ASSERT_EQ(Select(nvram), 1);
    ASSERT_EQ(QXAutoOverDrive(handle, sb.data(), 1), 1);
    // The library's overdrive attempt falls back to a normal match, and the device answers.
    EXPECT_EQ(QXAccess(handle, sb.data()), 1);
    std::vector<uint8_t> data(10, 0x77), back(32);
    ASSERT_EQ(QXWritePacket(handle, sb.data(), 1, data.data(), 10), 10);
    EXPECT_EQ(QXReadPacket(handle, sb.data(), 1, back.data(), 32), 10);
}

// Echoes that come once later than the driver waits, all at once or trickling in as pieces. The
// driver counts the echoes it is owed, so late ones are never read as later answers: echoes that
// come while it still waits for them (400 ms) cost only the read that met the stall; echoes that
// come after it gave up (700 ms) cost that read and the next one, whose reset meets them.
struct StallCase {
    const char *late_ms;
    const char *piece;  // bytes per piece of the late echoes, nullptr all at once
    std::vector<int> failed_reads;
};

TEST(SerialLineStall, OnlyTheStalledExchangeFails) {
    const Rom nvram = MakeRom(0x0C, 0x00A1B2C4);
    // A page read is about 350 slots: the stall falls into the third.
    const StallCase cases[] = {
        {"400", nullptr, {2}}, {"700", nullptr, {2, 3}}, {"400", "64", {2}}, {"700", "64", {2, 3}}};
    for (const StallCase &c : cases) {
        SCOPED_TRACE(std::string(c.late_ms) + " ms, pieces of " + (c.piece ? c.piece : "all"));
        SimBus bus(Driver::Fallback, 0);
        std::vector<uint8_t> data(29);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x30 + i);
        bus.Add(nvram).Save();
        ASSERT_GT(bus.Start(), 0);
        ASSERT_EQ(bus.Select(nvram), 1);
        ASSERT_EQ(QXWritePacket(bus.handle, bus.sb(), 4, data.data(), 29), 29);
        bus.End();

        std::vector<std::string> stall = {"--stall-after", "1000", "--stall-ms", c.late_ms};
        if (c.piece) stall.insert(stall.end(), {"--stall-piece", c.piece});
        EmulatedLine line(bus, 0, stall);
        bus.WriteRegistry(SerialRegistry({{0, line.path()}}));
        SerialSession session(0);
        ASSERT_GT(session.handle, 0);
        std::vector<uint8_t> sb(ZUMF_STATE_BUFFER_SIZE, 0);
        int16_t r8[ZUMF_ROM_SIZE];
        for (int i = 0; i < ZUMF_ROM_SIZE; ++i) r8[i] = nvram[static_cast<size_t>(i)];
        ASSERT_EQ(QXRom(session.handle, sb.data(), r8), 1);
        std::vector<int> failed;
        for (int read = 0; read < 12; ++read) {
            std::vector<uint8_t> back(32, 0);
            const int16_t n = QXReadPacket(session.handle, sb.data(), 4, back.data(), 32);
            if (n != 29 || !std::equal(data.begin(), data.end(), back.begin())) failed.push_back(read);
        }
        EXPECT_EQ(failed, c.failed_reads);
    }
}

TEST_F(SerialDeviceTest, AdapterRecordNamesTheLine) {
    SkeinSerialAdapterSpec spec{};
    ASSERT_EQ(QXGetAdapterSpec(handle, &spec), 1);
    EXPECT_EQ(spec.version, SKEINSERIAL_ADAPTER_VERSION);
    EXPECT_EQ(std::string(spec.line), line->path());
    EXPECT_EQ(spec.low_latency, 0);  // a pty has no such setting
    char version[64] = {};
    EXPECT_EQ(QXGetTypeVersion(kSerialPortType, version), 1);
    EXPECT_NE(std::string(version).find("skeinserial"), std::string::npos);
}

}  // namespace
}  // namespace zumf_test
