// SPDX-License-Identifier: MIT
// The power cut after k write steps: a multi-page packet on NVRAM (one step per page: the copy)
// and on EEPROM (two per page: the copy and its pull-up), a one-page packet on the key-copy EEPROM,
// and an EPROM block (one step per pulse).
// The memory is read from the bus file once the faulty session has ended.
#include <algorithm>

#include "fault_fixture.h"

namespace faultport_test {
namespace {

constexpr uint8_t kBlank = 0x5A;

// The packet stream for data on a page: length byte, data, complemented CRC16 (reflected 0xA001)
// seeded with the page number, low byte first. Data shorter than 255 bytes only.
Bytes EncodePacket(int page, const Bytes &data) {
    Bytes out;
    out.push_back(static_cast<uint8_t>(data.size()));
    for (uint8_t b : data) out.push_back(b);
    uint16_t crc = static_cast<uint16_t>(page);
    for (uint8_t b : out) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    crc = static_cast<uint16_t>(~crc);
    out.push_back(static_cast<uint8_t>(crc));
    out.push_back(static_cast<uint8_t>(crc >> 8));
    return out;
}

Bytes Pattern(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 13 + 1);
    return out;
}

// First differing byte, or "" when equal.
std::string Difference(const Bytes &actual, const Bytes &expected) {
    if (actual.size() != expected.size())
        return "size " + std::to_string(actual.size()) + " != " + std::to_string(expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        if (actual[i] != expected[i])
            return "byte " + std::to_string(i) + ": " + std::to_string(actual[i]) + " != " + std::to_string(expected[i]);
    return "";
}

// ---- Packet writes ---------------------------------------------------------------------

// Packet lengths whose stream (length byte, data, 2 CRC bytes) fills whole pages.
constexpr size_t kFourPages = 125;
constexpr size_t kOnePage = 29;

struct PacketCase {
    const char *name;
    uint8_t family;
    int pages;           // device memory
    size_t length;
    int steps_per_page;  // copy, plus the pull-up on EEPROM
    int64_t cut_after;   // 0: no cut
    int pages_written;
    bool overdrive = false;  // selections at overdrive (QXAutoOverDrive on)
};

class PacketCutTest : public FaultBusTest, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(PacketCutTest, OnlyThePagesBeforeTheCutLand) {
    const PacketCase &c = GetParam();
    DeviceSpec device;
    device.rom = MakeRom(c.family, 0x1234);
    device.memory.assign(static_cast<size_t>(c.pages * kPageSize), kBlank);
    StartWith(device);
    if (c.overdrive) {
        ASSERT_EQ(QXAutoOverDrive(bus.handle, bus.sb(), 1), 1);
    }
    Configure({{"power_lost_after_writes", c.cut_after}});

    Bytes data = Pattern(c.length);
    const int packet_pages = static_cast<int>(EncodePacket(0, data).size()) / kPageSize;
    const int16_t result = QXWritePacket(bus.handle, bus.sb(), 0, data.data(), static_cast<int16_t>(data.size()));
    if (c.cut_after == 0) {
        EXPECT_EQ(result, static_cast<int16_t>(c.length));
    } else {
        EXPECT_LT(result, 0);
    }
    EXPECT_EQ(FaultPort::Count("writes"), c.cut_after ? c.cut_after : packet_pages * c.steps_per_page);
    EXPECT_EQ(FaultPort::Count("power_lost"), c.cut_after ? 1 : 0);
    if (c.overdrive) {
        const std::vector<SkeinSimEvent> events = bus.Trace();
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const SkeinSimEvent &e) {
            return e.kind == SKEINSIM_EVENT_BYTE && e.speed == 1;
        })) << "no byte went out at overdrive";
    }
    bus.End();

    const Bytes stream = EncodePacket(0, data);
    ASSERT_EQ(stream.size(), static_cast<size_t>(packet_pages * kPageSize));
    Bytes expected = device.memory;
    std::copy(stream.begin(), stream.begin() + c.pages_written * kPageSize, expected.begin());
    EXPECT_EQ(Difference(bus.Memory(device.rom), expected), "");

    // A fresh session of the plain simulator reads what the device holds.
    ASSERT_GT(bus.Start(Driver::Fallback), 0);
    ASSERT_EQ(bus.Select(device.rom), 1);
    Bytes packet(512, 0);
    const int16_t read = QXReadPacket(bus.handle, bus.sb(), 0, packet.data(), static_cast<int16_t>(packet.size()));
    if (c.pages_written == packet_pages) {
        ASSERT_EQ(read, static_cast<int16_t>(c.length));
        EXPECT_EQ(Bytes(packet.begin(), packet.begin() + read), data);
    } else {
        EXPECT_LT(read, 0);  // the packet's CRC16 runs over pages the cut left blank
    }
}

// 0x0C: 64K-bit NVRAM (memory type 1, copy 0x55 + 3 bytes); 0x23: 4K-bit EEPROM (memory type 7,
// copy then pull-up); 0x14: 256-bit EEPROM with OTP register (memory type 5, copy 0x55 + key
// 0xA5 then pull-up).
INSTANTIATE_TEST_SUITE_P(Faulty, PacketCutTest,
                         ::testing::Values(PacketCase{"Nvram_NoCut", 0x0C, 256, kFourPages, 1, 0, 4},
                                           PacketCase{"Nvram_After1", 0x0C, 256, kFourPages, 1, 1, 1},
                                           PacketCase{"Nvram_After3", 0x0C, 256, kFourPages, 1, 3, 3},
                                           PacketCase{"Eeprom_NoCut", 0x23, 16, kFourPages, 2, 0, 4},
                                           PacketCase{"Eeprom_After1_CopyWithoutPower", 0x23, 16, kFourPages, 2, 1, 0},
                                           PacketCase{"Eeprom_After2", 0x23, 16, kFourPages, 2, 2, 1},
                                           PacketCase{"Eeprom_After5", 0x23, 16, kFourPages, 2, 5, 2},
                                           PacketCase{"Eeprom_After6", 0x23, 16, kFourPages, 2, 6, 3},
                                           PacketCase{"Nvram_Overdrive_After2", 0x0C, 256, kFourPages, 1, 2, 2, true},
                                           PacketCase{"Eeprom_Overdrive_After3", 0x23, 16, kFourPages, 2, 3, 1, true},
                                           PacketCase{"Eeprom_Overdrive_NoCut", 0x23, 16, kFourPages, 2, 0, 4, true},
                                           PacketCase{"KeyCopy_NoCut", 0x14, 1, kOnePage, 2, 0, 1},
                                           PacketCase{"KeyCopy_After1_CopyWithoutPower", 0x14, 1, kOnePage, 2, 1, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- EPROM programming -----------------------------------------------------------------

constexpr int kEpromPages = 64;  // 0x0B: 16K-bit EPROM
constexpr size_t kBlockLength = 16;
constexpr int16_t kBlockAddress = 40;

class EpromCutTest : public FaultBusTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(EpromCutTest, BlockCutAfterKPulsesProgramsKBytes) {
    const int64_t cut = GetParam();
    DeviceSpec device;
    device.rom = MakeRom(0x0B, 0x9876);
    StartWith(device);
    Configure({{"power_lost_after_writes", cut}});

    const Bytes data = Pattern(kBlockLength);
    Bytes sent = data;
    int16_t bits_per_pulse = 8;
    const int16_t result = QXProgramBlock(bus.handle, bus.sb(), sent.data(), static_cast<int16_t>(sent.size()),
                                          kBlockAddress, &bits_per_pulse);
    const size_t programmed = cut ? static_cast<size_t>(cut) : kBlockLength;
    if (cut == 0) {
        EXPECT_EQ(result, static_cast<int16_t>(kBlockLength));
    } else {
        EXPECT_LT(result, 0);
    }
    // Each byte takes one pulse at 8 bits per pulse.
    EXPECT_EQ(FaultPort::Count("writes"), static_cast<int64_t>(programmed));
    bus.End();

    Bytes expected(static_cast<size_t>(kEpromPages * kPageSize), 0xFF);
    std::copy(data.begin(), data.begin() + static_cast<long>(programmed), expected.begin() + kBlockAddress);
    Bytes memory = bus.Memory(device.rom);
    if (memory.empty()) memory.assign(expected.size(), 0xFF);  // never written: blank
    EXPECT_EQ(Difference(memory, expected), "");
}

INSTANTIATE_TEST_SUITE_P(Faulty, EpromCutTest, ::testing::Values(0, 1, 5, 15),
                         [](const auto &info) { return "After" + std::to_string(info.param); });

}  // namespace
}  // namespace faultport_test
