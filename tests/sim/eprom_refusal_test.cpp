// SPDX-License-Identifier: MIT
// QXProgramByte and QXProgramBlock over bytes that already hold zeros: a value that needs a 0 to
// become 1 again is refused with -11 before the first programming pulse, and the device image
// (data and status memory as the simulator holds them) is byte for byte what it was; values the
// bytes can take, and the cleared-bit tolerance, program as before.
#include "transport_fixture.h"

namespace transport_test {
namespace {

struct Family {
    uint8_t family;
    int pages;
    int status_bytes;
};
constexpr Family kEprom1k = {0x09, 4, 8};       // memory type 2
constexpr Family kEpromExt16k = {0x0B, 64, 320};  // memory type 3
constexpr Family kEpromSwitch = {0x12, 4, 8};    // memory type 4

struct RefusalCase {
    const char *name;
    Family family;
    bool block;          // QXProgramBlock, else QXProgramByte
    bool status;         // QXProgramByte on status memory
    bool accept_cleared; // QXProgramByte's tolerance flag
    int address;
    Bytes held;          // what the bytes from address hold before
    Bytes value;         // what the call programs there
    int16_t expected;
    Bytes after;         // what the bytes hold after (the held bytes when refused)
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

using EpromRefusalTest = TransportCaseTest<RefusalCase>;

TEST_P(EpromRefusalTest, RefusesBeforeThePulseAndChangesNothing) {
    const RefusalCase &c = TestCase();
    Bytes memory(static_cast<size_t>(c.family.pages) * kPageSize, 0xFF);
    Bytes status(static_cast<size_t>(c.family.status_bytes), 0xFF);
    Bytes &target = c.status ? status : memory;
    std::copy(c.held.begin(), c.held.end(), target.begin() + c.address);
    const DeviceSpec device = Device(c.family.family, 0x1100 + c.family.family, memory, status);
    Start({device});
    bus.ClearTrace();

    int16_t bits_per_pulse = 8;
    Bytes value = c.value;
    const int16_t r = c.block ? QXProgramBlock(bus.handle, bus.sb(), value.data(), static_cast<int16_t>(value.size()),
                                               static_cast<int16_t>(c.address), &bits_per_pulse)
                              : QXProgramByte(bus.handle, bus.sb(), value[0], static_cast<int16_t>(c.address),
                                              c.status ? 1 : 0, &bits_per_pulse, c.accept_cleared ? 1 : 0);
    EXPECT_EQ(r, c.expected);

    Bytes memory_after = memory, status_after = status;
    std::copy(c.after.begin(), c.after.end(), (c.status ? status_after : memory_after).begin() + c.address);
    EXPECT_EQ(Difference(MemoryOf(bus, device.rom), memory_after), "");
    EXPECT_EQ(Difference(StatusOf(bus, device.rom), status_after), "");
    if (c.expected == ZUMF_TP_BIT_CLEARED) {
        EXPECT_EQ(CountEvents(bus.Trace(), SKEINSIM_EVENT_PULSE), 0u);
    }
}

// 32 bytes that a blank page takes, and the same with one byte that needs a cleared bit back.
Bytes Blank(size_t n) { return Bytes(n, 0xFF); }
Bytes Ramp(size_t n, uint8_t top = 0xFF) {
    Bytes b = Pattern(n, 1);
    for (uint8_t &x : b) x = static_cast<uint8_t>(x & top);
    return b;
}
Bytes WithAt(Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}

const RefusalCase kRefusalCases[] = {
    // The byte holds 0xF0: 0x0F needs its low bits back.
    {"ByteType2", kEprom1k, false, false, false, 5, {0xF0}, {0x0F}, ZUMF_TP_BIT_CLEARED, {0xF0}},
    {"ByteType3", kEpromExt16k, false, false, false, 700, {0xF0}, {0x0F}, ZUMF_TP_BIT_CLEARED, {0xF0}},
    {"ByteType4", kEpromSwitch, false, false, false, 64, {0xF0}, {0x0F}, ZUMF_TP_BIT_CLEARED, {0xF0}},
    {"StatusByteType2", kEprom1k, false, true, false, 3, {0xF0}, {0x0F}, ZUMF_TP_BIT_CLEARED, {0xF0}},
    {"StatusByteType3", kEpromExt16k, false, true, false, 260, {0xF0}, {0x0F}, ZUMF_TP_BIT_CLEARED, {0xF0}},
    {"ByteOneBitBack", kEpromExt16k, false, false, false, 31, {0xFE}, {0xFF}, ZUMF_TP_BIT_CLEARED, {0xFE}},
    // Taken values program as before.
    {"ByteThatFits", kEpromExt16k, false, false, false, 700, {0xF0}, {0x30}, ZUMF_OK, {0x30}},
    {"ByteToZero", kEprom1k, false, false, false, 5, {0xF0}, {0x00}, ZUMF_OK, {0x00}},
    {"ByteAgain", kEpromSwitch, false, false, false, 64, {0x5A}, {0x5A}, ZUMF_OK, {0x5A}},
    {"StatusByteThatFits", kEpromExt16k, false, true, false, 260, {0xF0}, {0x80}, ZUMF_OK, {0x80}},
    // With the tolerance the byte takes the AND, as before.
    {"ByteToleratingCleared", kEpromExt16k, false, false, true, 700, {0xF0}, {0x0F}, ZUMF_OK, {0x00}},
    {"StatusByteToleratingCleared", kEprom1k, false, true, true, 3, {0xF0}, {0x0F}, ZUMF_OK, {0x00}},
    // Blocks: one byte that cannot take its value refuses the whole block, wherever it is.
    {"BlockLastByteType2", kEprom1k, true, false, false, 32, WithAt(Blank(32), 31, 0xF0), WithAt(Ramp(32), 31, 0x0F),
     ZUMF_TP_BIT_CLEARED, WithAt(Blank(32), 31, 0xF0)},
    {"BlockFirstByteType3", kEpromExt16k, true, false, false, 64, WithAt(Blank(32), 0, 0x01), Ramp(32, 0x7F),
     ZUMF_TP_BIT_CLEARED, WithAt(Blank(32), 0, 0x01)},
    {"BlockOverTwoPagesType3", kEpromExt16k, true, false, false, 20, WithAt(Blank(30), 25, 0x00), Ramp(30),
     ZUMF_TP_BIT_CLEARED, WithAt(Blank(30), 25, 0x00)},
    {"BlockType4", kEpromSwitch, true, false, false, 96, WithAt(Blank(32), 16, 0x0F), WithAt(Ramp(32), 16, 0xF0),
     ZUMF_TP_BIT_CLEARED, WithAt(Blank(32), 16, 0x0F)},
    {"BlockThatFits", kEpromExt16k, true, false, false, 64, Ramp(32), Ramp(32, 0x3F), 32, Ramp(32, 0x3F)},
    {"BlockOverTwoPagesThatFits", kEprom1k, true, false, false, 20, Blank(30), Ramp(30), 30, Ramp(30)},
};
// The read before the first pulse covers only the bytes the call programs: one byte is read
// twice with the read-memory command (selection, command, address, on type 2 their CRC8, the
// byte) where its whole page with the page's CRCs would cost more.
struct CheckCase {
    const char *name;
    Family family;
    int address;
    size_t bytes_before_pulse;  // two reads, then the programming command with its CRC
};

void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

using EpromCheckTrafficTest = TransportCaseTest<CheckCase>;

TEST_P(EpromCheckTrafficTest, OneByteIsReadTwiceNotItsPage) {
    const CheckCase &c = TestCase();
    const DeviceSpec device = Device(c.family.family, 0x1200 + c.family.family);
    Start({device});
    bus.ClearTrace();
    int16_t bits_per_pulse = 8;
    ASSERT_EQ(QXProgramByte(bus.handle, bus.sb(), 0x5A, static_cast<int16_t>(c.address), 0, &bits_per_pulse, 0), 1);
    size_t bytes = 0, resets = 0;
    for (const SkeinSimEvent &e : bus.Trace()) {
        if (e.kind == SKEINSIM_EVENT_PULSE) break;
        bytes += e.kind == SKEINSIM_EVENT_BYTE;
        resets += e.kind == SKEINSIM_EVENT_RESET;
    }
    EXPECT_EQ(bytes, c.bytes_before_pulse);
    EXPECT_EQ(resets, 3u);
    EXPECT_EQ(MemoryOf(bus, device.rom)[static_cast<size_t>(c.address)], 0x5A);
}

const CheckCase kCheckCases[] = {
    {"Type2", kEprom1k, 32, 2 * 14 + 14},
    {"Type3", kEpromExt16k, 64, 2 * 13 + 15},
};
INSTANTIATE_TEST_SUITE_P(Table, EpromCheckTrafficTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kCheckCases)),
                         CaseParamName<CheckCase>);

INSTANTIATE_TEST_SUITE_P(Table, EpromRefusalTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kRefusalCases)),
                         CaseParamName<RefusalCase>);

}  // namespace
}  // namespace transport_test
