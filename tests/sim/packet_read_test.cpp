// SPDX-License-Identifier: MIT
// QXReadPacket on the simulated bus: packet layouts across pages, the failures of the read, the
// continued read stream of file chains, and EPROM redirection.
#include "transport_fixture.h"

namespace transport_test {
namespace {

// Exercises QXReadPacket against a simulated device whose page image the test prepares, then
// checks the return value, the caller's buffer and the recorded bus traffic. Typical flow is to
// build an image, place encoded packets in it, start the bus, clear the trace, read, and inspect.
// Clearing after the start keeps earlier traffic out of the counts. The continued-read cases also
// share state with the library through slot bytes: the last page read and the flag that permits
// going on from there. The tables hold the cases, and each runs under both drivers.
constexpr uint8_t kNvram64k = 0x0C;  // 256 pages
constexpr uint8_t kNvram1k = 0x08;   // 4 pages
constexpr uint8_t kNoMemory = 0x01;
constexpr uint8_t kAdc = 0x20;
constexpr uint8_t kBlank = 0x5A;
// Four bytes more than the longest packet of 508, so the byte just after the data can be checked
// at every tested length.
constexpr int kCapacity = 512;

// Adds the length field and two CRC bytes to the data and rounds up to whole pages. The length
// field takes one byte below 255 and two from there: 29 bytes give 32 and one page, 30 give 33 and
// two pages, 255 give 259 and nine pages.
int PagesOf(int length) { return (length + (length >= 255 ? 4 : 3) + kPageSize - 1) / kPageSize; }

// ---- Packet layouts ---------------------------------------------------------------------

struct LengthCase {
    // Becomes part of the generated test name.
    const char *name;
    int length;
};

using ReadLengthTest = TransportCaseTest<LengthCase>;

// Places one encoded packet in an otherwise blank image and checks both the data and the exact
// cost on the bus.
TEST_P(ReadLengthTest, ReadsThePacketInOneCommandWithOneBlockPerPage) {
    const int page = 3;
    const int length = TestCase().length;
    const Bytes data = Pattern(static_cast<size_t>(length));
    Bytes memory = Image(256, kBlank);
    Place(&memory, page, EncodePacket(page, data));
    DeviceSpec device = Device(kNvram64k, 1, memory);
    Start({device});
    bus.ClearTrace();

    // The 0xEE filler shows where the library stopped writing: the CRC bytes that follow the data
    // on the bus must not reach the caller.
    Bytes buffer(kCapacity, 0xEE);
    ASSERT_EQ(QXReadPacket(bus.handle, bus.sb(), page, buffer.data(), kCapacity), length);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), data);
    EXPECT_EQ(buffer[static_cast<size_t>(length)], 0xEE) << "byte after the packet written";

    // One reset, selection and command, then every page of the packet read in full.
    const auto trace = bus.Trace();
    const auto traffic = zumf_test::Summarise(trace);
    EXPECT_EQ(traffic.resets, 1);
    // Nine bytes select the device (Match ROM and eight RomCode bytes), three carry the command
    // and address. A one-page packet costs 44 bytes, the longest 12 + 512 = 524.
    EXPECT_EQ(traffic.bytes, 9 + 3 + kPageSize * PagesOf(length));
    const Bytes written = WrittenBytes(trace);
    // The fixed offsets below need at least these twelve bytes.
    ASSERT_GE(written.size(), 12u);
    EXPECT_EQ(written[0], kMatchRom);
    EXPECT_EQ(Bytes(written.begin() + 1, written.begin() + 9), device.rom);
    // Page 3 starts at 3 * 32 = 0x60, and the address goes out low byte first.
    EXPECT_EQ(Bytes(written.begin() + 9, written.begin() + 12), (Bytes{0xF0, 0x60, 0x00}));
    // The device reads where the stream ended: the slot remembers the packet's last page.
    EXPECT_EQ(SlotByte(kSlotLastReadPage), page + PagesOf(length) - 1);
}

// The lengths sit on the edges of the layout. With 30 bytes the CRC straddles a page boundary,
// with 31 it lies wholly on the next page, 255 is the first length with a two-byte field, and 508
// fills 16 pages exactly.
const LengthCase kLengthCases[] = {
    {"Empty", 0},       {"One", 1},         {"FillsOnePage", 29}, {"CrcByteOnNextPage", 30},
    {"BothCrcBytesOnNextPage", 31}, {"LongLength", 255}, {"Longest", 508},
};
INSTANTIATE_TEST_SUITE_P(Lengths, ReadLengthTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kLengthCases)),
                         CaseParamName<LengthCase>);

using PacketReadTest = TransportTest;

// Uses literal packet bytes instead of EncodePacket, so the format is checked independently of the
// helper. The same "abc" carries the CRC bytes C7 2C on page 0 and C7 A4 on page 6 because the
// page number enters the CRC.
TEST_P(PacketReadTest, ReadsTheExamplePackets) {
    Bytes memory = Image(256, kBlank);
    Place(&memory, 0, {0x03, 0x61, 0x62, 0x63, 0xC7, 0x2C});
    Place(&memory, 1, {0x00, 0x3E, 0x3F});
    Place(&memory, 6, {0x03, 0x61, 0x62, 0x63, 0xC7, 0xA4});
    Start({Device(kNvram64k, 2, memory)});
    uint8_t buffer[8] = {};
    ASSERT_EQ(QXReadPacket(bus.handle, bus.sb(), 0, buffer, sizeof buffer), 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(QXReadPacket(bus.handle, bus.sb(), 1, buffer, sizeof buffer), 0);
    ASSERT_EQ(QXReadPacket(bus.handle, bus.sb(), 6, buffer, sizeof buffer), 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{'a', 'b', 'c'}));
}

// ---- Failures ---------------------------------------------------------------------------

struct FailureCase {
    const char *name;
    uint8_t family;
    int page;         // page to place the bytes on and to read
    Bytes bytes;      // placed on the page
    // The page argument of the call. It differs from page only in the cases that place no bytes
    // and ask for a page outside the device.
    int read_page;
    // Only the size told to the library; the real buffer is kCapacity bytes in every case.
    int capacity;
    int16_t expected;
    // When false, the buffer's content after the failure is simply not checked.
    bool untouched;   // the caller's buffer keeps its content
};

using ReadFailureTest = TransportCaseTest<FailureCase>;

TEST_P(ReadFailureTest, FailsWithTheCodeOfTheCause) {
    const FailureCase &c = TestCase();
    const int pages = c.family == kNvram1k ? 4 : 256;
    Bytes memory = Image(pages, kBlank);
    if (!c.bytes.empty()) Place(&memory, c.page, c.bytes);
    // The two NVRAM families get the prepared image; the others are started without one, as they
    // have no packet pages to fill.
    Start({Device(c.family, 3, c.family == kNvram64k || c.family == kNvram1k ? memory : Bytes{})});

    Bytes buffer(kCapacity, 0xEE);
    EXPECT_EQ(QXReadPacket(bus.handle, bus.sb(), static_cast<int16_t>(c.read_page), buffer.data(),
                           static_cast<int16_t>(c.capacity)),
              c.expected);
    if (c.untouched) {
        EXPECT_EQ(buffer, Bytes(kCapacity, 0xEE));
    }
}

// Encoded for page 0, so a case using it must also place it on page 0 or the CRC would no longer
// match.
Bytes Long(int length) { return EncodePacket(0, Pattern(static_cast<size_t>(length))); }

// A length field starting with 0xFF adds the next byte: 0xFF 0xFE is 255 + 254 = 509. Bad lengths
// and short buffers must leave the caller's buffer alone, which means they are detected before
// data is handed over.
const FailureCase kFailureCases[] = {
    // Length field 0xFF 0xFE codes 509, more than any reader accepts.
    {"LengthField509", kNvram64k, 0, {0xFF, 0xFE, 1, 2, 3}, 0, kCapacity, ZUMF_TP_FAILED, true},
    {"CapacityOneShort", kNvram64k, 0, Long(40), 0, 39, ZUMF_TP_BUFFER_TOO_SMALL, true},
    {"CapacityOneShortLong", kNvram64k, 0, Long(300), 0, 299, ZUMF_TP_BUFFER_TOO_SMALL, true},
    // The CRC is seeded with the page number: bytes of page 5 do not pass as page 6.
    {"BytesOfAnotherPage", kNvram64k, 6, EncodePacket(5, {'a', 'b', 'c'}), 6, kCapacity, ZUMF_TP_FAILED, false},
    {"DataByteChanged", kNvram64k, 2, {0x03, 0x61, 0x62, 0x64, 0xC7, 0x2C}, 2, kCapacity, ZUMF_TP_FAILED, false},
    {"PageAfterLast", kNvram1k, 0, {}, 4, kCapacity, ZUMF_TP_FAILED, true},
    {"NegativePage", kNvram64k, 0, {}, -1, kCapacity, ZUMF_TP_FAILED, true},
    // 40 data bytes from page 3 need page 4, which the 4-page device lacks.
    {"RunsPastLastPage", kNvram1k, 3, {40, 1, 2, 3}, 3, kCapacity, ZUMF_TP_FAILED, false},
    {"AdcRegisters", kAdc, 0, {}, 0, kCapacity, ZUMF_TP_NOT_SERVED, true},
    {"NoMemory", kNoMemory, 0, {}, 0, kCapacity, ZUMF_TP_NOT_SERVED, true},
};
INSTANTIATE_TEST_SUITE_P(Failures, ReadFailureTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kFailureCases)),
                         CaseParamName<FailureCase>);

// The error code alone would not show whether the device was addressed, so this checks the trace
// for a page just past the end and a negative one.
TEST_P(PacketReadTest, RefusedPagesCauseNoBusTraffic) {
    Start({Device(kNvram1k, 4, Image(4, kBlank))});
    bus.ClearTrace();
    uint8_t buffer[8];
    EXPECT_EQ(QXReadPacket(bus.handle, bus.sb(), 4, buffer, sizeof buffer), ZUMF_TP_FAILED);
    EXPECT_EQ(QXReadPacket(bus.handle, bus.sb(), -5, buffer, sizeof buffer), ZUMF_TP_FAILED);
    const auto traffic = zumf_test::Summarise(bus.Trace());
    EXPECT_EQ(traffic.resets, 0);
    EXPECT_EQ(traffic.bytes, 0);
}

// ---- Continued reads --------------------------------------------------------------------

TEST_P(PacketReadTest, ContinuedReadSendsOnlyPlaceholdersForTheNextPage) {
    Bytes memory = Image(256, kBlank);
    // Three neighbouring one-page packets of different lengths, so reading the wrong page shows in
    // the return value already.
    const Bytes page7 = Pattern(20, 1), page8 = Pattern(25, 2), page9 = Pattern(10, 3);
    Place(&memory, 7, EncodePacket(7, page7));
    Place(&memory, 8, EncodePacket(8, page8));
    Place(&memory, 9, EncodePacket(9, page9));
    Start({Device(kNvram64k, 5, memory)});
    uint8_t buffer[64];
    ASSERT_EQ(QXReadPacket(bus.handle, bus.sb(), 7, buffer, sizeof buffer), 20);
    ASSERT_EQ(SlotByte(kSlotLastReadPage), 7);

    // Set by hand here. Together with the last page read being 7, it allows page 8 to be taken
    // from the stream that is still open.
    SlotByte(kSlotContinueRead) = 1;
    bus.ClearTrace();
    ASSERT_EQ(QXReadPacket(bus.handle, bus.sb(), 8, buffer, sizeof buffer), 25);
    EXPECT_EQ(Bytes(buffer, buffer + 25), page8);
    auto trace = bus.Trace();
    EXPECT_EQ(zumf_test::Summarise(trace).resets, 0);
    EXPECT_EQ(WrittenBytes(trace), Bytes(kPageSize, 0xFF)) << "no Match ROM, no command, only placeholders";

    // A page that does not follow the last one read needs the full command.
    SlotByte(kSlotLastReadPage) = 7;
    // The slot now says 7, so page 9 is not its successor, although the flag was set for the
    // previous read.
    bus.ClearTrace();
    ASSERT_EQ(QXReadPacket(bus.handle, bus.sb(), 9, buffer, sizeof buffer), 10);
    EXPECT_EQ(Bytes(buffer, buffer + 10), page9);
    trace = bus.Trace();
    EXPECT_EQ(zumf_test::Summarise(trace).resets, 1);
    const Bytes written = WrittenBytes(trace);
    ASSERT_EQ(written.size(), 9u + 3u + kPageSize);
    EXPECT_EQ(written[0], kMatchRom);
    // Page 9 starts at 9 * 32 = 288 = 0x0120, sent as 0x20 0x01.
    EXPECT_EQ(Bytes(written.begin() + 9, written.begin() + 12), (Bytes{0xF0, 0x20, 0x01}));
}

// Page 8 directly follows page 7, so only the cleared flag stands in the way of continuing; the
// read must begin with a reset.
TEST_P(PacketReadTest, WithoutContinueReadEveryReadIsFresh) {
    Bytes memory = Image(256, kBlank);
    Place(&memory, 7, EncodePacket(7, Pattern(5)));
    Place(&memory, 8, EncodePacket(8, Pattern(6)));
    Start({Device(kNvram64k, 6, memory)});
    uint8_t buffer[16];
    ASSERT_EQ(QXReadPacket(bus.handle, bus.sb(), 7, buffer, sizeof buffer), 5);
    SlotByte(kSlotContinueRead) = 0;
    bus.ClearTrace();
    ASSERT_EQ(QXReadPacket(bus.handle, bus.sb(), 8, buffer, sizeof buffer), 6);
    EXPECT_EQ(zumf_test::Summarise(bus.Trace()).resets, 1);
}

// ---- Automatic overdrive ----------------------------------------------------------------

TEST_P(PacketReadTest, AutomaticOverdriveSelectsFirstAndSendsTheCommandWithoutReset) {
    Bytes memory = Image(256, kBlank);
    const Bytes data = Pattern(50, 4);
    Place(&memory, 3, EncodePacket(3, data));
    Start({Device(kNvram64k, 7, memory)});
    ASSERT_EQ(QXAutoOverDrive(bus.handle, bus.sb(), 1), 1);
    bus.ClearTrace();
    Bytes buffer(kCapacity, 0);
    ASSERT_EQ(QXReadPacket(bus.handle, bus.sb(), 3, buffer.data(), kCapacity), 50);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 50), data);
    const auto trace = bus.Trace();
    // The read command has to follow the overdrive selection directly; a reset in between would
    // undo the selection.
    EXPECT_TRUE(SentAfterOverdriveSelection(trace, FindWritten(trace, 0xF0)));
    EXPECT_EQ(QXSkeinCom(bus.handle, 1, 0), 1);

    // At overdrive already, the next read selects with Match ROM at that speed.
    bus.ClearTrace();
    ASSERT_EQ(QXReadPacket(bus.handle, bus.sb(), 3, buffer.data(), kCapacity), 50);
    const auto again = bus.Trace();
    // Guards the front() calls below, which are undefined on an empty trace.
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front().kind, SKEINSIM_EVENT_RESET);
    EXPECT_EQ(WrittenBytes(again).front(), kMatchRom);
    for (const SkeinSimEvent &e : again) EXPECT_EQ(e.speed, 1);
}

// ---- EPROM types ------------------------------------------------------------------------

struct EpromCase {
    const char *name;
    uint8_t family;
    int pages;
    int status_size;
    int redirect_base;  // status byte of page p's redirection byte: redirect_base + p
};

using EpromReadTest = TransportCaseTest<EpromCase>;

// The first packet needs 43 bytes and ends on page 1, so page 2 is the next one in the stream.
TEST_P(EpromReadTest, ReadsMultiPagePacketsAndContinuesTheStream) {
    const EpromCase &c = TestCase();
    Bytes memory = Image(c.pages, 0xFF);
    const Bytes first = Pattern(40, 5), second = Pattern(12, 6);
    Place(&memory, 0, EncodePacket(0, first));  // pages 0 and 1
    Place(&memory, 2, EncodePacket(2, second));
    Start({Device(c.family, 8, memory, Bytes(static_cast<size_t>(c.status_size), 0xFF))});
    Bytes buffer(kCapacity, 0);
    ASSERT_EQ(QXReadPacket(bus.handle, bus.sb(), 0, buffer.data(), kCapacity), 40);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 40), first);
    EXPECT_EQ(SlotByte(kSlotLastReadPage), 1);

    SlotByte(kSlotContinueRead) = 1;
    bus.ClearTrace();
    ASSERT_EQ(QXReadPacket(bus.handle, bus.sb(), 2, buffer.data(), kCapacity), 12);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 12), second);
    const auto traffic = zumf_test::Summarise(bus.Trace());
    // The small EPROM always starts afresh (it checks the page's redirection first); the others
    // go on with the 37 bytes of the next page.
    if (c.family == 0x09) {
        EXPECT_GE(traffic.resets, 1);
    } else {
        // The 37 bytes are the page's 32 plus five more that accompany each page in this kind of
        // read.
        EXPECT_EQ(traffic.resets, 0);
        EXPECT_EQ(traffic.bytes, 37);
    }
}

// The packet on page 2 is valid, so the result comes from the redirection byte and not from bad
// data. The caller gets the replacement page number in the first buffer byte and has to read that
// page itself.
TEST_P(EpromReadTest, RedirectedPageGivesTheReplacementPage) {
    const EpromCase &c = TestCase();
    Bytes memory = Image(c.pages, 0xFF);
    Place(&memory, 2, EncodePacket(2, Pattern(10)));
    Bytes status(static_cast<size_t>(c.status_size), 0xFF);
    // The status byte holds the complement of the new page: 0xFC is ~3. For page 2 it lies at
    // index 3 with base 1, or at 258 with base 256.
    status[static_cast<size_t>(c.redirect_base + 2)] = 0xFC;  // page 2 moved to page 3
    Start({Device(c.family, 9, memory, status)});
    Bytes buffer(kCapacity, 0xEE);
    EXPECT_EQ(QXReadPacket(bus.handle, bus.sb(), 2, buffer.data(), kCapacity), ZUMF_TP_REDIRECTED);
    EXPECT_EQ(buffer[0], 3);
    EXPECT_EQ(buffer[1], 0xEE);
}

// The stored packet is correct and the errors arise in transfer, so the result must be the device
// CRC code and not the ZUMF_TP_FAILED that a bad packet CRC gives.
TEST_P(EpromReadTest, FlippedBitsFromTheDeviceGiveTheDeviceCrcError) {
    const EpromCase &c = TestCase();
    Bytes memory = Image(c.pages, 0xFF);
    Place(&memory, 1, EncodePacket(1, Pattern(20)));
    DeviceSpec device = Device(c.family, 11, memory, Bytes(static_cast<size_t>(c.status_size), 0xFF));
    device.extra["faults"] = {{"flip_rate", 0.1}, {"flip_seed", 3}};
    Start({device});
    Bytes buffer(kCapacity, 0);
    EXPECT_EQ(QXReadPacket(bus.handle, bus.sb(), 1, buffer.data(), kCapacity), ZUMF_TP_DEVICE_CRC);
}

// With base 256 and 64 pages, the redirection bytes fill status bytes 256 to 319, the end of the
// 320-byte area.
const EpromCase kEpromCases[] = {
    {"Eprom", 0x09, 4, 8, 1},
    {"EpromExt", 0x0B, 64, 320, 256},
    {"Switch", 0x12, 4, 8, 1},
};
INSTANTIATE_TEST_SUITE_P(Eprom, EpromReadTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kEpromCases)),
                         CaseParamName<EpromCase>);

TEST_P(PacketReadTest, RedirectionByteOfTheExtendedEpromReachesBothReads) {
    Bytes status(320, 0xFF);
    // The complement of 5, stored for page 4.
    status[256 + 4] = 0xFA;
    Start({Device(0x0B, 10, Image(64, 0xFF), status)});
    // One byte longer than a page, because the extended read puts the decoded redirection after
    // the 32 data bytes.
    uint8_t page[kPageSize + 1] = {};
    ASSERT_EQ(QXExtendedReadPage(bus.handle, bus.sb(), 4, page, 0), 32);
    EXPECT_EQ(page[kPageSize], 5);
    uint8_t buffer[8] = {};
    EXPECT_EQ(QXReadPacket(bus.handle, bus.sb(), 4, buffer, sizeof buffer), ZUMF_TP_REDIRECTED);
    EXPECT_EQ(buffer[0], 5);
}

// These tests have the driver as their sole parameter, hence DriverParamName instead of
// CaseParamName.
INSTANTIATE_TEST_SUITE_P(BothDrivers, PacketReadTest, TRANSPORT_BOTH_DRIVERS, DriverParamName);

}  // namespace
}  // namespace transport_test
