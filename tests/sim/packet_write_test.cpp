// SPDX-License-Identifier: MIT
// QXWritePacket on the simulated bus: the packet bytes in device memory (read from the bus file),
// page layouts per memory type, round trips through QXReadPacket, and refused writes.
#include "transport_fixture.h"

namespace transport_test {
namespace {

// The filler differs from both 0x00 and the 0xFF of an erased byte, so a kept byte, an erased byte
// and a zero can be told apart when memory is compared.
constexpr uint8_t kBlank = 0x5A;
constexpr int kCapacity = 512;

// What a write leaves in the rest of the packet's last page.
enum class RestOfPage {
    kKept,       // only the packet's bytes are copied
    kErased,     // the whole page is written: bytes after the packet read 0xFF
    kScratchpad  // the whole scratchpad is copied: its earlier content, not checked here
};

// Describes a device type by what the layout checks depend on. `pages` bounds where a packet may
// start, and `rest` picks the expectation for the bytes between the packet's end and the end of
// its last page.
struct MemoryKind {
    uint8_t family;
    int pages;
    RestOfPage rest;
};

constexpr MemoryKind kNvram64k{0x0C, 256, RestOfPage::kKept};
// With a single page of 32 bytes, the longest packet that fits carries 29 data bytes, so this kind
// has no longer round-trip cases.
constexpr MemoryKind kEepromOtp{0x14, 1, RestOfPage::kScratchpad};
constexpr MemoryKind kCounter{0x1D, 16, RestOfPage::kKept};
constexpr MemoryKind kEeprom{0x23, 16, RestOfPage::kErased};
constexpr MemoryKind kLogger{0x21, 16, RestOfPage::kErased};
constexpr MemoryKind kSha{0x18, 16, RestOfPage::kErased};

// Pages taken by a packet of `length` data bytes, rounded up. The overhead is a length byte and
// two CRC bytes, and one header byte more from 255 on. So 29 gives 32 bytes and 1 page, 30 gives
// 33 bytes and 2 pages, 255 gives 259 bytes and 9 pages, and 508 gives 512 bytes and 16 pages.
int PagesOf(int length) { return (length + (length >= 255 ? 4 : 3) + kPageSize - 1) / kPageSize; }

// ---- Round trips by memory type and length ----------------------------------------------

struct RoundTripCase {
    const char *name;
    MemoryKind kind;
    int length;
};

using WriteRoundTripTest = TransportCaseTest<RoundTripCase>;

// Builds the whole expected memory image independently of the device and compares it with what the
// write left, so a stray change on a neighbouring page fails as well. The read through
// QXReadPacket comes afterwards, so a layout error shows even where writer and reader agree with
// each other.
TEST_P(WriteRoundTripTest, WritesTheExactLayoutAndReadsItBack) {
    const RoundTripCase &c = TestCase();
    const int needed = PagesOf(c.length);
    // Guards the next line: a packet larger than the device would give a negative start page.
    ASSERT_LE(needed, c.kind.pages);
    // Starts at page 2 where the packet fits, which leaves untouched pages in front of it to
    // check. A 508-byte packet needs all 16 pages of the smaller kinds and falls back to page 0,
    // as does the one-page kind.
    const int page = std::min(2, c.kind.pages - needed);
    const Bytes before = Image(c.kind.pages, kBlank);
    DeviceSpec device = Device(c.kind.family, 10, before);
    Start({device});

    Bytes data = Pattern(static_cast<size_t>(c.length), 9);
    ASSERT_EQ(QXWritePacket(bus.handle, bus.sb(), static_cast<int16_t>(page), data.data(),
                            static_cast<int16_t>(c.length)),
              c.length);

    // Expected memory: the packet stream from the page's byte 0; the rest of its last page erased
    // or kept; every other page as it was.
    Bytes expected = before;
    // The page is an input of the encoding because the CRC depends on it; the same data on another
    // page gives other CRC bytes.
    const Bytes stream = EncodePacket(page, data);
    Place(&expected, page, stream);
    // One past the last byte of the packet's last page. An empty packet on page 2 ends at byte 67,
    // so the loop below covers bytes 67 to 95; a packet that fills its page leaves the loop
    // nothing to do.
    const size_t end = static_cast<size_t>(page + needed) * kPageSize;
    // The temperature recorder keeps more memory than its packet pages; compare those.
    Bytes actual = MemoryOf(bus, device.rom);
    // Must hold before the resize, which would otherwise pad a short memory with zeros instead of
    // cutting it.
    ASSERT_GE(actual.size(), expected.size());
    actual.resize(expected.size());
    for (size_t i = static_cast<size_t>(page) * kPageSize + stream.size(); i < end; ++i) {
        if (c.kind.rest == RestOfPage::kErased) expected[i] = 0xFF;
        // Taking over the actual byte leaves it out of the comparison, while the packet's own
        // bytes are still checked.
        if (c.kind.rest == RestOfPage::kScratchpad) expected[i] = actual[i];
    }
    EXPECT_EQ(Difference(actual, expected), "");

    Bytes buffer(kCapacity, 0);
    ASSERT_EQ(QXReadPacket(bus.handle, bus.sb(), static_cast<int16_t>(page), buffer.data(), kCapacity), c.length);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.length), data);
}

// The lengths sit on the edges of the layout: 29 fills one page exactly, 30 pushes the last CRC
// byte onto a second page, 255 is the first length with the longer header, and 508 fills 16 pages
// to the last byte.
const RoundTripCase kRoundTripCases[] = {
    {"Nvram_0", kNvram64k, 0},     {"Nvram_1", kNvram64k, 1},     {"Nvram_29", kNvram64k, 29},
    {"Nvram_30", kNvram64k, 30},   {"Nvram_31", kNvram64k, 31},   {"Nvram_255", kNvram64k, 255},
    {"Nvram_508", kNvram64k, 508},
    {"EepromOtp_0", kEepromOtp, 0},   {"EepromOtp_1", kEepromOtp, 1},   {"EepromOtp_29", kEepromOtp, 29},
    {"Counter_0", kCounter, 0},       {"Counter_1", kCounter, 1},       {"Counter_29", kCounter, 29},
    {"Counter_30", kCounter, 30},     {"Counter_31", kCounter, 31},     {"Counter_255", kCounter, 255},
    {"Counter_508", kCounter, 508},
    {"Eeprom_0", kEeprom, 0},         {"Eeprom_1", kEeprom, 1},         {"Eeprom_29", kEeprom, 29},
    {"Eeprom_30", kEeprom, 30},       {"Eeprom_31", kEeprom, 31},       {"Eeprom_255", kEeprom, 255},
    {"Eeprom_508", kEeprom, 508},
    {"Logger_0", kLogger, 0},         {"Logger_1", kLogger, 1},         {"Logger_29", kLogger, 29},
    {"Logger_30", kLogger, 30},       {"Logger_31", kLogger, 31},       {"Logger_255", kLogger, 255},
    {"Logger_508", kLogger, 508},
    {"Sha_0", kSha, 0},               {"Sha_1", kSha, 1},               {"Sha_29", kSha, 29},
    {"Sha_30", kSha, 30},             {"Sha_31", kSha, 31},             {"Sha_255", kSha, 255},
    {"Sha_508", kSha, 508},
};
INSTANTIATE_TEST_SUITE_P(Layouts, WriteRoundTripTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kRoundTripCases)),
                         CaseParamName<RoundTripCase>);
// A second instantiation of the same cases needs its own prefix, as GoogleTest requires the
// prefixes of one suite to be unique.
INSTANTIATE_TEST_SUITE_P(NetworkLayouts, WriteRoundTripTest,
                         ::testing::Combine(TRANSPORT_NETWORK_DRIVER, ::testing::ValuesIn(kRoundTripCases)),
                         CaseParamName<RoundTripCase>);

// ---- The packet examples, byte for byte ---------------------------------------------------

struct ExampleCase {
    const char *name;
    int page;
    Bytes data;
    // The complete packet as it lies in memory: length byte, data, then the two CRC bytes.
    Bytes stored;
};

using WriteExampleTest = TransportCaseTest<ExampleCase>;

// Compares with literal bytes rather than with EncodePacket, which the round trips rely on, so an
// error shared by that helper and the writer would show here.
TEST_P(WriteExampleTest, StoresTheExampleBytes) {
    const ExampleCase &c = TestCase();
    DeviceSpec device = Device(kNvram64k.family, 11, Image(kNvram64k.pages, kBlank));
    Start({device});
    Bytes data = c.data;
    ASSERT_EQ(QXWritePacket(bus.handle, bus.sb(), static_cast<int16_t>(c.page), data.data(),
                            static_cast<int16_t>(data.size())),
              static_cast<int16_t>(data.size()));
    const Bytes memory = MemoryOf(bus, device.rom);
    ASSERT_EQ(memory.size(), static_cast<size_t>(kNvram64k.pages) * kPageSize);
    const auto at = memory.begin() + static_cast<long>(c.page) * kPageSize;
    EXPECT_EQ(Bytes(at, at + static_cast<long>(c.stored.size())), c.stored);
    // Only the packet's bytes were copied on this memory type.
    EXPECT_EQ(at[static_cast<long>(c.stored.size())], kBlank);

    uint8_t buffer[8] = {};
    ASSERT_EQ(QXReadPacket(bus.handle, bus.sb(), static_cast<int16_t>(c.page), buffer, sizeof buffer),
              static_cast<int16_t>(c.data.size()));
    EXPECT_EQ(Bytes(buffer, buffer + c.data.size()), c.data);
}

// The page number seeds the CRC-16, which is stored inverted, low byte first. For the empty packet
// the CRC covers just the byte 0x00: seed 0 gives 0x0000, stored as FF FF, and seed 1 gives
// 0xC0C1, inverted 0x3F3E, stored as 3E 3F.
const ExampleCase kExampleCases[] = {
    {"EmptyOnPage0", 0, {}, {0x00, 0xFF, 0xFF}},
    {"EmptyOnPage1", 1, {}, {0x00, 0x3E, 0x3F}},
    {"AbcOnPage0", 0, {'a', 'b', 'c'}, {0x03, 0x61, 0x62, 0x63, 0xC7, 0x2C}},
    {"AbcOnPage6", 6, {'a', 'b', 'c'}, {0x03, 0x61, 0x62, 0x63, 0xC7, 0xA4}},
};
INSTANTIATE_TEST_SUITE_P(Examples, WriteExampleTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kExampleCases)),
                         CaseParamName<ExampleCase>);
INSTANTIATE_TEST_SUITE_P(NetworkExamples, WriteExampleTest,
                         ::testing::Combine(TRANSPORT_NETWORK_DRIVER, ::testing::ValuesIn(kExampleCases)),
                         CaseParamName<ExampleCase>);

// ---- Refused writes ---------------------------------------------------------------------

struct RefusedCase {
    const char *name;
    uint8_t family;
    int page;
    int length;
    bool job_for_device;  // a program job for this device is pending
    int16_t expected;
};

using WriteRefusedTest = TransportCaseTest<RefusedCase>;

// Checks the return code together with three signs that nothing happened: no reset, no byte on the
// bus and an unchanged bus file.
TEST_P(WriteRefusedTest, RefusesBeforeAnyBusTraffic) {
    const RefusedCase &c = TestCase();
    DeviceSpec device = Device(c.family, 12);
    Start({device});
    // Plants the pending job directly in the state buffer. The flag alone is not enough for the
    // case: a job belongs to one device, so this device's ROM is stored with it.
    if (c.job_for_device) {
        bus.state[kProgramJobFlag] = 1;
        std::copy(device.rom.begin(), device.rom.end(), bus.state.begin() + kProgramJobRom);
    }
    // Taken after Start, so what the session setup does to the file is not counted against the
    // write; the trace is cleared for the same reason.
    const std::string file_before = bus.BusFile().dump();
    bus.ClearTrace();
    // Longer than the largest length in the table, 509, so the buffer itself is never the limit
    // being tested.
    Bytes data = Pattern(600);
    EXPECT_EQ(QXWritePacket(bus.handle, bus.sb(), static_cast<int16_t>(c.page), data.data(),
                            static_cast<int16_t>(c.length)),
              c.expected);
    const auto traffic = zumf_test::Summarise(bus.Trace());
    EXPECT_EQ(traffic.resets, 0);
    EXPECT_EQ(traffic.bytes, 0);
    EXPECT_EQ(bus.BusFile().dump(), file_before);
}

// The expected codes separate arguments that are invalid on any device from packets that run off
// this one. The 509-byte case uses the 256-page family, where the packet would fit, so it is the
// length limit that refuses it.
const RefusedCase kRefusedCases[] = {
    // 0x08 has pages 0-3: 30 bytes from page 3 need a page 4; 126 bytes (129 with header and CRC)
    // need a fifth page.
    {"OnePagePastTheEnd", 0x08, 3, 30, false, ZUMF_TP_PAST_END},
    {"StartPastTheEnd", 0x08, 4, 0, false, ZUMF_TP_PAST_END},
    {"LongPacketPastTheEnd", 0x08, 0, 126, false, ZUMF_TP_PAST_END},
    {"NegativePage", 0x0C, -1, 3, false, ZUMF_TP_FAILED},
    {"NegativeLength", 0x0C, 0, -1, false, ZUMF_TP_FAILED},
    {"LengthAbove508", 0x0C, 0, 509, false, ZUMF_TP_FAILED},
    // EPROM devices pass the device check with a job pending, but have no scratchpad.
    {"EpromWithJob", 0x09, 0, 3, true, ZUMF_TP_NOT_SERVED},
    {"EpromExtWithJob", 0x0B, 0, 3, true, ZUMF_TP_NOT_SERVED},
    {"EpromWithoutJob", 0x09, 0, 3, false, ZUMF_TP_NOT_SERVED},
    {"AdcRegisters", 0x20, 0, 3, false, ZUMF_TP_NOT_SERVED},
    {"NoMemory", 0x01, 0, 3, false, ZUMF_TP_NOT_SERVED},
};
INSTANTIATE_TEST_SUITE_P(Refused, WriteRefusedTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kRefusedCases)),
                         CaseParamName<RefusedCase>);

// ---- Traffic of a type 1 page -----------------------------------------------------------

using PacketWriteTest = TransportTest;

// Pins the sequence for each page: write scratchpad (0x0F), read scratchpad (0xAA), copy
// scratchpad (0x55), each behind its own reset and Match ROM. With two pages that makes six
// blocks.
TEST_P(PacketWriteTest, EachPageIsWrittenReadBackAndCopied) {
    DeviceSpec device = Device(kNvram64k.family, 13, Image(kNvram64k.pages, kBlank));
    Start({device});
    bus.ClearTrace();
    Bytes data = Pattern(40);  // two pages: 32 + 11 bytes
    ASSERT_EQ(QXWritePacket(bus.handle, bus.sb(), 5, data.data(), 40), 40);
    const auto traffic = zumf_test::Summarise(bus.Trace());
    // Has to stop the test on a mismatch, because the code below indexes blocks up to 5.
    ASSERT_EQ(traffic.resets, 6);
    // Target addresses, low byte first: page 5 starts at 5 * 32 = 160 = 0xA0 and page 6 at 192 =
    // 0xC0.
    const Bytes lo_hi = {0xA0, 0x00}, lo_hi_next = {0xC0, 0x00};
    // Each size starts with 9 bytes for Match ROM and the ROM. A write adds command, two address
    // bytes and the data. A read adds the command, then three bytes and the data from the device;
    // the master sends 0xFF while it reads, hence the FF FF in the address position. A copy adds
    // command, address and ending offset, plus one more byte.
    const struct {
        uint8_t command;
        Bytes address;
        size_t size;
    } expected[] = {
        {0x0F, lo_hi, 9 + 3 + 32},     {0xAA, {0xFF, 0xFF}, 9 + 1 + 3 + 32}, {0x55, lo_hi, 9 + 4 + 1},
        {0x0F, lo_hi_next, 9 + 3 + 11}, {0xAA, {0xFF, 0xFF}, 9 + 1 + 3 + 11}, {0x55, lo_hi_next, 9 + 4 + 1},
    };
    for (size_t i = 0; i < 6; ++i) {
        const Bytes &block = traffic.blocks[i];
        // The size is settled first, so the fixed offsets used below stay inside the block.
        ASSERT_EQ(block.size(), expected[i].size) << "block " << i;
        EXPECT_EQ(block[0], kMatchRom);
        EXPECT_EQ(Bytes(block.begin() + 1, block.begin() + 9), device.rom);
        EXPECT_EQ(block[9], expected[i].command) << "block " << i;
        EXPECT_EQ(Bytes(block.begin() + 10, block.begin() + 12), expected[i].address) << "block " << i;
    }
    // The copy authorises exactly the image: ending offset 31 on the full page, 10 on the last.
    EXPECT_EQ(traffic.blocks[2][12], 31);
    // The second page holds the remaining 43 - 32 = 11 bytes, at offsets 0 to 10.
    EXPECT_EQ(traffic.blocks[5][12], 10);
}

// Checks both halves of the claim: the scratchpad write follows an overdrive selection, and the
// stored bytes equal those of the AbcOnPage6 example.
TEST_P(PacketWriteTest, AutomaticOverdriveWritesTheSamePacket) {
    DeviceSpec device = Device(kNvram64k.family, 14, Image(kNvram64k.pages, kBlank));
    Start({device});
    ASSERT_EQ(QXAutoOverDrive(bus.handle, bus.sb(), 1), 1);
    bus.ClearTrace();
    Bytes data = {'a', 'b', 'c'};
    ASSERT_EQ(QXWritePacket(bus.handle, bus.sb(), 6, data.data(), 3), 3);
    const auto trace = bus.Trace();
    EXPECT_TRUE(SentAfterOverdriveSelection(trace, FindWritten(trace, 0x0F)));
    const Bytes memory = MemoryOf(bus, device.rom);
    ASSERT_EQ(memory.size(), static_cast<size_t>(kNvram64k.pages) * kPageSize);
    EXPECT_EQ(Bytes(memory.begin() + 6 * kPageSize, memory.begin() + 6 * kPageSize + 6),
              (Bytes{0x03, 0x61, 0x62, 0x63, 0xC7, 0xA4}));
}

// ---- Copies under strong pull-up, the SHA erase ---------------------------------------------

struct PowerCase {
    const char *name;
    MemoryKind kind;
    // Lower bound in milliseconds for each pull-up; a longer one passes too.
    uint64_t pullup_ms;
};

using WritePowerTest = TransportCaseTest<PowerCase>;

// Counts the pull-up events of the write and expects exactly one per page, so both a missing
// pull-up and an extra one fail.
TEST_P(WritePowerTest, EachPageIsCopiedUnderStrongPullUpForItsTime) {
    const PowerCase &c = TestCase();
    Start({Device(c.kind.family, 15, Image(c.kind.pages, kBlank))});
    // 40 bytes make a two-page packet, which shows that the pull-up is repeated; the one-page kind
    // gets 20, as 23 bytes still fit its page.
    Bytes data = Pattern(c.kind.pages > 1 ? 40 : 20);
    const int pages = PagesOf(static_cast<int>(data.size()));
    bus.ClearTrace();
    ASSERT_EQ(QXWritePacket(bus.handle, bus.sb(), 0, data.data(), static_cast<int16_t>(data.size())),
              static_cast<int16_t>(data.size()));
    size_t pullups = 0;
    for (const SkeinSimEvent &e : bus.Trace()) {
        if (e.kind != SKEINSIM_EVENT_PULLUP) continue;
        ++pullups;
        EXPECT_GE(e.duration_ns, c.pullup_ms * 1000000u);
    }
    EXPECT_EQ(pullups, static_cast<size_t>(pages));
}

const PowerCase kPowerCases[] = {
    {"Eeprom", kEeprom, 5},
    {"EepromOtp", kEepromOtp, 15},
};
INSTANTIATE_TEST_SUITE_P(Power, WritePowerTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kPowerCases)),
                         CaseParamName<PowerCase>);

// Walks the trace page by page, looking for an erase (0xC3) and then a scratchpad write (0x0F)
// after it.
TEST_P(PacketWriteTest, ShaScratchpadIsErasedBeforeEveryPageWrite) {
    Start({Device(kSha.family, 16, Image(kSha.pages, kBlank))});
    Bytes data = Pattern(40);  // two pages
    bus.ClearTrace();
    ASSERT_EQ(QXWritePacket(bus.handle, bus.sb(), 1, data.data(), 40), 40);
    const auto trace = bus.Trace();
    long from = 0;
    for (int page = 1; page <= 2; ++page) {
        const long erase = FindWritten(trace, 0xC3, static_cast<size_t>(from));
        ASSERT_GE(erase, 0) << "page " << page;
        const long write = FindWritten(trace, 0x0F, static_cast<size_t>(erase));
        ASSERT_GT(write, erase) << "page " << page;
        // The event after the command is the low address byte, 32 for page 1 and 64 for page 2,
        // which ties the write found to the page expected.
        EXPECT_EQ(trace[static_cast<size_t>(write) + 1].written, static_cast<uint32_t>(page * kPageSize));
        // The next search starts behind this write, so the second page needs an erase of its own
        // and cannot be satisfied by the first one.
        from = write + 1;
    }
}

// The fault goes into the device description before Start, which hands it to the simulator. The
// write must return an error instead of the length, and memory must still equal the initial image.
TEST_P(PacketWriteTest, FailingCopyIsReported) {
    DeviceSpec device = Device(kCounter.family, 17, Image(kCounter.pages, kBlank));
    device.extra["faults"] = {{"copy_fails", true}};
    Start({device});
    Bytes data = Pattern(10);
    EXPECT_EQ(QXWritePacket(bus.handle, bus.sb(), 0, data.data(), 10), ZUMF_TP_DEVICE_CRC);
    EXPECT_EQ(Difference(MemoryOf(bus, device.rom), Image(kCounter.pages, kBlank)), "");
}

// These tests take just the driver as parameter, so there is no case table to combine with.
INSTANTIATE_TEST_SUITE_P(BothDrivers, PacketWriteTest, TRANSPORT_BOTH_DRIVERS, DriverParamName);

}  // namespace
}  // namespace transport_test
