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

}  // namespace
}  // namespace transport_test
