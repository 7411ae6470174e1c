// SPDX-License-Identifier: MIT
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

// ---- Served memory types ----------------------------------------------------------------

struct ServedCase {
    const char *name;
    uint8_t family;
    int page_size;     // bytes per page of the data memory
    int pages;
    int status_size;   // bytes of status memory (EPROM types)
    int page;
    int status;        // 1: read a status page
    int redirect_at;   // status byte set to redirect_value, or -1
    uint8_t redirect_value;
    int16_t n;
    int byte_n;        // expected byte n of the buffer, or -1 when not written
};

using ExtendedReadServedTest = TransportCaseTest<ServedCase>;

TEST_P(ExtendedReadServedTest, DeliversThePageProvedByTheDeviceCrc) {
    const ServedCase &c = TestCase();
    const Bytes memory = Pattern(static_cast<size_t>(c.page_size * c.pages), 1);
    Bytes status = c.status_size ? Bytes(static_cast<size_t>(c.status_size), 0xFF) : Bytes{};
    // Status reads see a recognisable first status page; data reads keep it blank (on some types
    // it holds the redirection bytes).
    if (c.status) {
        for (size_t i = 0; i < 8 && i < status.size(); ++i) status[i] = static_cast<uint8_t>(0xF0 | i);
    }
    if (c.redirect_at >= 0) status[static_cast<size_t>(c.redirect_at)] = c.redirect_value;
    Start({Device(c.family, 21, memory, status)});

    Bytes buffer(kBufferSize, 0xEE);
    ASSERT_EQ(QXExtendedReadPage(bus.handle, bus.sb(), static_cast<int16_t>(c.page), buffer.data(),
                                 static_cast<int16_t>(c.status)),
              c.n);
    const Bytes &source = c.status ? status : memory;
    const size_t at = static_cast<size_t>(c.page) * (c.status ? 8 : c.page_size);
    const size_t own = c.status ? 8 : static_cast<size_t>(c.page_size);  // bytes that are the page itself
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(own)),
              Bytes(source.begin() + static_cast<long>(at), source.begin() + static_cast<long>(at + own)));
    // Byte n: 0 or the replacement page on EPROM data pages, untouched otherwise.
    EXPECT_EQ(buffer[static_cast<size_t>(c.n)], c.byte_n >= 0 ? c.byte_n : 0xEE);
}

const ServedCase kServedCases[] = {
    {"EpromData", 0x09, 32, 4, 8, 2, 0, -1, 0, 32, 0},
    {"EpromStatus", 0x09, 32, 4, 8, 0, 1, -1, 0, 8, -1},
    {"EpromExtData", 0x0B, 32, 64, 320, 5, 0, -1, 0, 32, 0},
    // A redirection byte 0xFA names page 5 as the replacement.
    {"EpromExtRedirected", 0x0B, 32, 64, 320, 5, 0, 256 + 5, 0xFA, 32, 5},
    {"EpromExtStatus", 0x0B, 32, 64, 320, 33, 1, -1, 0, 8, -1},
    {"SwitchData", 0x12, 32, 4, 8, 1, 0, -1, 0, 32, 0},
    {"SwitchRedirected", 0x12, 32, 4, 8, 1, 0, 1 + 1, 0xFA, 32, 5},
    {"SwitchStatus", 0x12, 32, 4, 8, 0, 1, -1, 0, 8, -1},
    {"CounterPage", 0x1D, 32, 16, 0, 3, 0, -1, 0, 40, -1},
    {"LoggerPage", 0x21, 32, 16, 0, 4, 0, -1, 0, 32, -1},
    {"ShaPage", 0x18, 32, 16, 0, 2, 0, -1, 0, 40, -1},
    {"AdcPage", 0x20, 8, 3, 0, 1, 0, -1, 0, 8, -1},
};
INSTANTIATE_TEST_SUITE_P(Served, ExtendedReadServedTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kServedCases)),
                         CaseParamName<ServedCase>);

TEST_P(ExtendedReadServedTest, FlippedBitsFromTheDeviceFailItsCrc) {
    const ServedCase &c = TestCase();
    const Bytes memory = Pattern(static_cast<size_t>(c.page_size * c.pages), 1);
    DeviceSpec device = Device(c.family, 23, memory, c.status_size ? Bytes(static_cast<size_t>(c.status_size), 0xFF) : Bytes{});
    device.extra["faults"] = {{"flip_rate", 0.1}, {"flip_seed", 5}};
    Start({device});
    Bytes buffer(kBufferSize, 0xEE);
    EXPECT_EQ(QXExtendedReadPage(bus.handle, bus.sb(), static_cast<int16_t>(c.page), buffer.data(),
                                 static_cast<int16_t>(c.status)),
              ZUMF_TP_DEVICE_CRC);
}

using ExtendedReadTest = TransportTest;

TEST_P(ExtendedReadTest, ShaDeviceGetsTwoTrailingPlaceholdersAtNormalSpeedAndTenAtOverdrive) {
    Start({Device(0x18, 22, Pattern(512))});
    uint8_t buffer[kBufferSize];
    bus.ClearTrace();
    ASSERT_EQ(QXExtendedReadPage(bus.handle, bus.sb(), 1, buffer, 0), 40);
    EXPECT_EQ(WrittenBytes(bus.Trace()).size(), 9u + 3u + 42u + 2u);

    ASSERT_EQ(QXAutoOverDrive(bus.handle, bus.sb(), 1), 1);
    bus.ClearTrace();
    ASSERT_EQ(QXExtendedReadPage(bus.handle, bus.sb(), 1, buffer, 0), 40);
    const auto trace = bus.Trace();
    const long read_rom = FindWritten(trace, 0x33);
    ASSERT_GE(read_rom, 0);
    // Read ROM and its 8 bytes, then the command, address, 42 bytes and 10 placeholders.
    const auto command_at = static_cast<size_t>(read_rom) + 9;
    ASSERT_LT(command_at, trace.size());
    EXPECT_EQ(trace[command_at].written, 0xA5u);
    EXPECT_TRUE(SentAfterOverdriveSelection(trace, static_cast<long>(command_at)));
    EXPECT_EQ(WrittenBytes(std::vector<SkeinSimEvent>(trace.begin() + static_cast<long>(command_at), trace.end())).size(),
              3u + 42u + 10u);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, ExtendedReadTest, TRANSPORT_BOTH_DRIVERS, DriverParamName);

}  // namespace
}  // namespace transport_test
