// QXExtendedReadPage on the simulated bus: data and status pages of every served memory type,
// proved by the device's CRCs, and the reads it refuses.
#include "transport_fixture.h"

namespace transport_test {
namespace {

constexpr int kBufferSize = 64;

// ---- Refused reads ----------------------------------------------------------------------

struct RefusedCase {
    const char *name;
    uint8_t family;
    int page;
    int status;
    int16_t expected;
};

using ExtendedReadRefusedTest = TransportCaseTest<RefusedCase>;

TEST_P(ExtendedReadRefusedTest, RefusesBeforeAnyBusTraffic) {
    const RefusedCase &c = TestCase();
    Start({Device(c.family, 20)});
    bus.ClearTrace();
    Bytes buffer(kBufferSize, 0xEE);
    EXPECT_EQ(QXExtendedReadPage(bus.handle, bus.sb(), static_cast<int16_t>(c.page), buffer.data(),
                                 static_cast<int16_t>(c.status)),
              c.expected);
    EXPECT_EQ(buffer, Bytes(kBufferSize, 0xEE));
    const auto traffic = zumf_test::Summarise(bus.Trace());
    EXPECT_EQ(traffic.resets, 0);
    EXPECT_EQ(traffic.bytes, 0);
}

const RefusedCase kRefusedCases[] = {
    // Plain NVRAM and the EEPROM types are read as packets only.
    {"Nvram", 0x0C, 0, 0, ZUMF_TP_NOT_SERVED},
    {"EepromOtp", 0x14, 0, 0, ZUMF_TP_NOT_SERVED},
    {"Eeprom", 0x23, 0, 0, ZUMF_TP_NOT_SERVED},
    {"NoMemory", 0x01, 0, 0, ZUMF_TP_NOT_SERVED},
    {"UnlistedFamily", 0x24, 0, 0, ZUMF_TP_NOT_SERVED},
    // Status memory exists on the EPROM types only.
    {"StatusOfCounterDevice", 0x1D, 0, 1, ZUMF_TP_NOT_SERVED},
    {"StatusOfShaDevice", 0x18, 0, 1, ZUMF_TP_NOT_SERVED},
    // 0x09 has one status page (0) and data pages 0-3.
    {"StatusPageAfterLast", 0x09, 1, 1, ZUMF_TP_FAILED},
    {"DataPageAfterLast", 0x09, 4, 0, ZUMF_TP_FAILED},
    {"NegativePage", 0x0B, -1, 0, ZUMF_TP_FAILED},
    {"NegativeStatusPage", 0x0B, -1, 1, ZUMF_TP_FAILED},
    // The temperature recorder accepts pages up to 255 whatever its size.
    {"LoggerPage256", 0x21, 256, 0, ZUMF_TP_FAILED},
    {"AdcPageAfterLast", 0x20, 3, 0, ZUMF_TP_FAILED},
};
INSTANTIATE_TEST_SUITE_P(Refused, ExtendedReadRefusedTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kRefusedCases)),
                         CaseParamName<RefusedCase>);

}  // namespace
}  // namespace transport_test
