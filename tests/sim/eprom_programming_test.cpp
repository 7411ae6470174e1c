// SPDX-License-Identifier: MIT
// QXProgramByte and QXProgramBlock on the simulated bus: pulses and passes per byte, adaptive bits
// per pulse, cleared bits, sequential block programming, read-back, and refused calls.
#include "transport_fixture.h"

namespace transport_test {
namespace {

constexpr uint8_t kEprom1k = 0x09;     // memory type 2, 4 pages (128 bytes)
constexpr uint8_t kEpromExt16k = 0x0B;  // memory type 3, 64 pages (2048 bytes)
constexpr uint8_t kNvram = 0x0C;

// ---- Refused calls ----------------------------------------------------------------------

struct RefusedCase {
    const char *name;
    uint8_t family;
    bool block;  // QXProgramBlock, else QXProgramByte
    int address;
    int length;  // block length
    int16_t expected;
};

using ProgramRefusedTest = TransportCaseTest<RefusedCase>;

TEST_P(ProgramRefusedTest, RefusesBeforeAnyBusTraffic) {
    const RefusedCase &c = TestCase();
    DeviceSpec device = Device(c.family, 30);
    Start({device});
    const std::string file_before = bus.BusFile().dump();
    bus.ClearTrace();
    int16_t bits_per_pulse = 8;
    Bytes data(4096, 0x00);
    const int16_t r = c.block ? QXProgramBlock(bus.handle, bus.sb(), data.data(), static_cast<int16_t>(c.length),
                                               static_cast<int16_t>(c.address), &bits_per_pulse)
                              : QXProgramByte(bus.handle, bus.sb(), 0x00, static_cast<int16_t>(c.address), 0,
                                              &bits_per_pulse, 0);
    EXPECT_EQ(r, c.expected);
    const auto trace = bus.Trace();
    EXPECT_EQ(zumf_test::Summarise(trace).bytes, 0);
    EXPECT_EQ(CountEvents(trace, SKEINSIM_EVENT_PULSE), 0u);
    EXPECT_EQ(bus.BusFile().dump(), file_before);
}

const RefusedCase kRefusedCases[] = {
    {"Block4096", kEpromExt16k, true, 0, 4096, ZUMF_TP_BLOCK_TOO_LONG},
    {"Block4096OnNvram", kNvram, true, 0, 4096, ZUMF_TP_BLOCK_TOO_LONG},
    {"BlockOnePastTheEnd", kEprom1k, true, 100, 29, ZUMF_TP_PAST_END},
    {"BlockOnePastTheEndExt", kEpromExt16k, true, 0, 2049, ZUMF_TP_PAST_END},
    {"BlockNegativeAddress", kEprom1k, true, -1, 2, ZUMF_TP_PAST_END},
    {"BlockNegativeLength", kEprom1k, true, 0, -1, ZUMF_TP_FAILED},
    {"BlockOnNvram", kNvram, true, 0, 4, ZUMF_TP_NOT_SERVED},
    {"ByteAtMemorySize", kEprom1k, false, 128, 0, ZUMF_TP_PAST_END},
    {"ByteAtMemorySizeExt", kEpromExt16k, false, 2048, 0, ZUMF_TP_PAST_END},
    {"ByteNegativeAddress", kEprom1k, false, -1, 0, ZUMF_TP_PAST_END},
    {"ByteOnNvram", kNvram, false, 0, 0, ZUMF_TP_NOT_SERVED},
    {"ByteOnNoMemory", 0x01, false, 0, 0, ZUMF_TP_NOT_SERVED},
};
INSTANTIATE_TEST_SUITE_P(Refused, ProgramRefusedTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kRefusedCases)),
                         CaseParamName<RefusedCase>);

// ---- Programming single bytes ------------------------------------------------------------

constexpr int kEprom1kSize = 128;
constexpr int kEpromExt16kSize = 2048;

struct ByteCase {
    const char *name;
    uint8_t family;
    uint8_t before;       // device byte before
    uint8_t value;        // value programmed
    int16_t bits_per_pulse;
    bool accept_cleared;
    int16_t expected;
    uint8_t after;        // device byte after
    size_t pulses;
    int16_t bits_after;   // caller's bits per pulse after the call
    int device_bits;      // bits the device clears per pulse at most (fault setting); 8 = all
};

using ProgramByteTest = TransportCaseTest<ByteCase>;

TEST_P(ProgramByteTest, ProgramsInPassesOfBitsPerPulse) {
    const ByteCase &c = TestCase();
    const int size = c.family == kEprom1k ? kEprom1kSize : kEpromExt16kSize;
    const int address = 37;
    Bytes memory(static_cast<size_t>(size), 0xFF);
    memory[address] = c.before;
    DeviceSpec device = Device(c.family, 31, memory);
    if (c.device_bits < 8) device.extra["faults"] = {{"bits_per_pulse", c.device_bits}};
    Start({device});
    bus.ClearTrace();
    int16_t bits_per_pulse = c.bits_per_pulse;
    EXPECT_EQ(QXProgramByte(bus.handle, bus.sb(), c.value, address, 0, &bits_per_pulse, c.accept_cleared ? 1 : 0),
              c.expected);
    EXPECT_EQ(CountEvents(bus.Trace(), SKEINSIM_EVENT_PULSE), c.pulses);
    EXPECT_EQ(bits_per_pulse, c.bits_after);
    Bytes expected = memory;
    expected[address] = c.after;
    EXPECT_EQ(Difference(MemoryOf(bus, device.rom), expected), "");
}

const ByteCase kByteCases[] = {
    // Four bits to clear: one pulse at 8 bits per pulse, two passes of two bits at 2.
    {"LowNibbleAt8", kEprom1k, 0xFF, 0x0F, 8, false, 1, 0x0F, 1, 8, 8},
    {"LowNibbleAt2", kEprom1k, 0xFF, 0x0F, 2, false, 1, 0x0F, 2, 2, 8},
    {"LowNibbleAt4", kEprom1k, 0xFF, 0x0F, 4, false, 1, 0x0F, 1, 4, 8},
    {"ZeroAt2", kEpromExt16k, 0xFF, 0x00, 2, false, 1, 0x00, 4, 2, 8},
    {"LowNibbleAt8Ext", kEpromExt16k, 0xFF, 0x0F, 8, false, 1, 0x0F, 1, 8, 8},
    // A value the caller does not offer is replaced by 2.
    {"ThreeBecomesTwo", kEprom1k, 0xFF, 0x0F, 3, false, 1, 0x0F, 2, 2, 8},
    // Nothing to clear: still one pulse.
    {"BlankOverBlank", kEprom1k, 0xFF, 0xFF, 8, false, 1, 0xFF, 1, 8, 8},
    // A bit the device holds at 0 cannot become 1 again.
    // Refused from the byte read before programming: no pulse.
    {"ClearedBit", kEprom1k, 0x7F, 0xFF, 8, false, ZUMF_TP_BIT_CLEARED, 0x7F, 0, 8, 8},
    {"ClearedBitExt", kEpromExt16k, 0x7F, 0xFF, 8, false, ZUMF_TP_BIT_CLEARED, 0x7F, 0, 8, 8},
    {"ClearedBitAccepted", kEprom1k, 0x7F, 0xFF, 8, true, 1, 0x7F, 1, 8, 8},
    // A device that takes fewer bits per pulse narrows the caller's value: 8 -> 4 -> 2.
    {"DeviceTakesTwoBits", kEprom1k, 0xFF, 0x00, 8, false, 1, 0x00, 4, 2, 2},
    {"DeviceTakesFourBits", kEpromExt16k, 0xFF, 0x00, 8, false, 1, 0x00, 2, 4, 4},
    // One that takes none runs out of passes.
    {"DeviceTakesNoBits", kEprom1k, 0xFF, 0x00, 8, false, ZUMF_TP_FAILED, 0xFF, 9, 2, 0},
    // With cleared bits accepted the device ends with the AND of old and new.
    {"AndWithOldValue", kEpromExt16k, 0x7F, 0xF0, 8, true, 1, 0x70, 1, 8, 8},
};
INSTANTIATE_TEST_SUITE_P(Bytes, ProgramByteTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kByteCases)),
                         CaseParamName<ByteCase>);

using EpromProgrammingTest = TransportTest;

TEST_P(EpromProgrammingTest, ZeroOnTheSmallEpromIsReadBack) {
    DeviceSpec device = Device(kEprom1k, 32, Bytes(kEprom1kSize, 0xFF));
    Start({device});
    bus.ClearTrace();
    int16_t bits_per_pulse = 8;
    ASSERT_EQ(QXProgramByte(bus.handle, bus.sb(), 0x00, 70, 0, &bits_per_pulse, 0), 1);
    const auto trace = bus.Trace();
    const long pulse = [&] {
        for (size_t i = 0; i < trace.size(); ++i)
            if (trace[i].kind == SKEINSIM_EVENT_PULSE) return static_cast<long>(i);
        return -1L;
    }();
    ASSERT_GE(pulse, 0);
    // After the pulse the page holding the byte (page 2: address bytes 0x40, 0x00) is read raw.
    const long read = FindWritten(trace, 0xC3, static_cast<size_t>(pulse));
    ASSERT_GT(read, pulse);
    EXPECT_EQ(trace[static_cast<size_t>(read) + 1].written, 0x40u);
    EXPECT_EQ(MemoryOf(bus, device.rom)[70], 0x00);
}

// ---- Programming blocks -------------------------------------------------------------------

// Where the programming starts: the reset in front of the first pulse. The reads of the bytes'
// current values come before it.
size_t ProgrammingStart(const std::vector<SkeinSimEvent> &trace) {
    size_t start = 0;
    for (size_t i = 0; i < trace.size() && trace[i].kind != SKEINSIM_EVENT_PULSE; ++i)
        if (trace[i].kind == SKEINSIM_EVENT_RESET) start = i;
    return start;
}

struct BlockCase {
    const char *name;
    uint8_t family;
    size_t crc_bytes;
};

using ProgramBlockTest = TransportCaseTest<BlockCase>;

TEST_P(ProgramBlockTest, AfterTheFirstByteEachByteCostsOneShortTransferOnePulseAndOneRead) {
    const BlockCase &c = TestCase();
    const int size = c.family == kEprom1k ? kEprom1kSize : kEpromExt16kSize;
    DeviceSpec device = Device(c.family, 33, Bytes(static_cast<size_t>(size), 0xFF));
    Start({device});
    // 0x55 inside the block is a data byte of the sequence, never a selection behind a reset.
    Bytes data = {0x12, 0x55, 0xA0, 0x00, 0x7E, 0x55};
    const int address = 30;  // crosses into the next page
    bus.ClearTrace();
    int16_t bits_per_pulse = 8;
    ASSERT_EQ(QXProgramBlock(bus.handle, bus.sb(), data.data(), static_cast<int16_t>(data.size()), address,
                             &bits_per_pulse),
              static_cast<int16_t>(data.size()));
    Bytes expected(static_cast<size_t>(size), 0xFF);
    std::copy(data.begin(), data.end(), expected.begin() + address);
    EXPECT_EQ(Difference(MemoryOf(bus, device.rom), expected), "");

    // First byte: selection, command, address, byte, CRC, pulse, read. Then per byte: the byte
    // and its CRC without reset, a pulse and a read.
    const auto whole = bus.Trace();
    const size_t start = ProgrammingStart(whole);
    // The two pages the block touches are read first, one reset each.
    EXPECT_EQ(zumf_test::Summarise({whole.begin(), whole.begin() + static_cast<long>(start)}).resets, 2);
    const std::vector<SkeinSimEvent> trace(whole.begin() + static_cast<long>(start), whole.end());
    const auto traffic = zumf_test::Summarise(trace);
    EXPECT_EQ(traffic.resets, 1);
    EXPECT_EQ(CountEvents(trace, SKEINSIM_EVENT_PULSE), data.size());
    const size_t first = 9 + 3 + 1 + c.crc_bytes + 1;
    EXPECT_EQ(static_cast<size_t>(traffic.bytes), first + (data.size() - 1) * (1 + c.crc_bytes + 1));
    size_t pulses_seen = 0;
    size_t bytes_since_pulse = 0;
    for (const SkeinSimEvent &e : trace) {
        if (e.kind == SKEINSIM_EVENT_PULSE) {
            if (pulses_seen > 0) {
                EXPECT_EQ(bytes_since_pulse, 1 + 1 + c.crc_bytes) << "pulse " << pulses_seen;
            }
            ++pulses_seen;
            bytes_since_pulse = 0;
        } else if (e.kind == SKEINSIM_EVENT_BYTE) {
            ++bytes_since_pulse;
        }
    }
}

const BlockCase kBlockCases[] = {
    {"Eprom", kEprom1k, 1},
    {"EpromExt", kEpromExt16k, 2},
};
INSTANTIATE_TEST_SUITE_P(Blocks, ProgramBlockTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kBlockCases)),
                         CaseParamName<BlockCase>);

TEST_P(EpromProgrammingTest, StatusProgrammingAfterOverdriveSelectionIsNotSentBehindAReset) {
    // The status command is 0x55 too; behind QXAccess it must go out as a command, not as a
    // Match ROM after a new reset.
    DeviceSpec device = Device(kEpromExt16k, 34, Bytes(kEpromExt16kSize, 0xFF));
    Start({device});
    ASSERT_EQ(QXAutoOverDrive(bus.handle, bus.sb(), 1), 1);
    bus.ClearTrace();
    int16_t bits_per_pulse = 8;
    const int status_address = 256 + 3;  // the redirection byte of page 3
    ASSERT_EQ(QXProgramByte(bus.handle, bus.sb(), 0xFA, status_address, 1, &bits_per_pulse, 0), 1);
    const auto trace = bus.Trace();
    // The byte's current value is read first. The command goes out in front of address (2),
    // data byte and CRC16 (2) ahead of the pulse, right behind the selection.
    long pulse = 0;
    while (static_cast<size_t>(pulse) < trace.size() && trace[static_cast<size_t>(pulse)].kind != SKEINSIM_EVENT_PULSE)
        ++pulse;
    const long command = pulse - 6;
    ASSERT_GT(command, 0);
    ASSERT_LT(static_cast<size_t>(command), trace.size());
    EXPECT_EQ(trace[static_cast<size_t>(command)].written, 0x55u);
    EXPECT_TRUE(SentAfterOverdriveSelection(trace, command));
    const Bytes status = StatusOf(bus, device.rom);
    ASSERT_GT(status.size(), static_cast<size_t>(status_address));
    EXPECT_EQ(status[status_address], 0xFA);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, EpromProgrammingTest, TRANSPORT_BOTH_DRIVERS, DriverParamName);

}  // namespace
}  // namespace transport_test
