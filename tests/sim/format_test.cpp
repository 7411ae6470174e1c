// SPDX-License-Identifier: MIT
// QXFormat on every rewritable memory type: the root page and the bitmap file byte for byte in
// the simulator's memory, the order of the page writes, the decoded image, and the refusals.
#include <string>
#include <vector>

#include "image_checker.h"
#include "transport_fixture.h"

namespace {

using transport_test::Bytes;
using transport_test::BusUser;
using transport_test::Device;
using transport_test::Driver;
using transport_test::EncodePacket;
using transport_test::kPageSize;

struct FormatCase {
    const char *name;
    uint8_t family;
    int pages;
    int memory_type;
    // Expected packet data per page; the pages are written in this order, page 0 last.
    std::vector<std::pair<int, Bytes>> packets;
    std::vector<int> write_order;
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

Bytes Zeros(size_t n) { return Bytes(n, 0); }
Bytes Concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kLocalRoot = {0xAA, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00};

const FormatCase kFormatCases[] = {
    {"Nvram4", 0x08, 4, MEM_NVRAM, {{0, kLocalRoot}}, {0}},
    {"Nvram16", 0x06, 16, MEM_NVRAM, {{0, kLocalRoot}}, {0}},
    {"Nvram64", 0x0A, 64, MEM_NVRAM,
     {{0, {0xAA, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00}}, {1, Concat({0x03}, Zeros(8))}},
     {0, 1, 0}},
    {"Nvram256", 0x0C, 256, MEM_NVRAM,
     {{0, {0xAA, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00}},
      {1, Concat(Concat({0x07}, Zeros(27)), {0x02})},
      {2, Zeros(5)}},
     {0, 1, 2, 0}},
    {"Eeprom", 0x23, 16, MEM_EEPROM, {{0, kLocalRoot}}, {0}},
    {"Counter", 0x1D, 16, MEM_NVRAM_COUNTER, {{0, kLocalRoot}}, {0}},
    {"TempLogger", 0x21, 16, MEM_TEMP_LOGGER, {{0, kLocalRoot}}, {0}},
    {"Sha", 0x18, 16, MEM_SHA, {{0, kLocalRoot}}, {0}},
    // One page: the root with its bitmap is all there is.
    {"OnePageEeprom", 0x14, 1, MEM_EEPROM_OTP, {{0, kLocalRoot}}, {0}},
};

// Pages whose scratchpad is written, in order: blocks of Match ROM, the 8 RomCode bytes, then the
// write-scratchpad command and its address (one address byte on the one-page EEPROM).
std::vector<int> WrittenPages(const std::vector<SkeinSimEvent> &trace, int memory_type) {
    constexpr uint8_t kWriteScratchpad = 0x0F;
    std::vector<int> pages;
    for (const Bytes &block : zumf_test::Summarise(trace).blocks) {
        if (block.size() < 11 || block[0] != transport_test::kMatchRom || block[9] != kWriteScratchpad) continue;
        const int address = memory_type == MEM_EEPROM_OTP ? block[10] : block[10] | (block[11] << 8);
        pages.push_back(address / kPageSize);
    }
    return pages;
}

class FormatTest : public ::testing::TestWithParam<std::tuple<Driver, FormatCase>>, public BusUser {
  protected:
    FormatTest() : BusUser(std::get<0>(GetParam())) {}
    const FormatCase &Case() const { return std::get<1>(GetParam()); }
};

TEST_P(FormatTest, WritesTheEmptyStructureByteForByte) {
    const FormatCase &c = Case();
    // Old content everywhere: a format must not depend on it.
    auto device = Device(c.family, 0x5100 + c.family, transport_test::Image(c.pages, 0x5A));
    Start({device});
    bus.ClearTrace();

    ASSERT_EQ(QXFormat(bus.handle, bus.sb()), 1);

    // The temperature recorder's memory runs on beyond the file-structure pages.
    Bytes memory = bus.Memory(device.rom);
    ASSERT_GE(memory.size(), static_cast<size_t>(c.pages * kPageSize));
    memory.resize(static_cast<size_t>(c.pages * kPageSize));
    for (const auto &[page, data] : c.packets) {
        const Bytes expected = EncodePacket(page, data);
        const Bytes actual(memory.begin() + page * kPageSize, memory.begin() + page * kPageSize + expected.size());
        EXPECT_EQ(actual, expected) << "page " << page << ": " << transport_test::Difference(actual, expected);
    }
    EXPECT_EQ(WrittenPages(bus.Trace(), c.memory_type), c.write_order);

    const zumf_test::ImageReport report = zumf_test::CheckImage(memory, c.pages, c.memory_type);
    EXPECT_TRUE(report.ok()) << report.Describe();
    EXPECT_TRUE(report.root.files.empty() && report.root.directories.empty()) << report.Describe();
}

TEST_P(FormatTest, LeavesAnEmptyRootThatTheListingSees) {
    const FormatCase &c = Case();
    // A root holding one file before the format.
    auto device = Device(c.family, 0x5200 + c.family);
    Start({device});
    ASSERT_EQ(QXFormat(bus.handle, bus.sb()), 1);
    uint8_t entry[ZUMF_FILE_ENTRY_SIZE] = {'O', 'L', 'D', ' ', 1};
    int16_t space = 0;
    const int16_t created = QXCreateFile(bus.handle, bus.sb(), &space, entry);
    ASSERT_GE(created, 0);
    if (c.pages > 1) {
        uint8_t data[3] = {1, 2, 3};
        ASSERT_EQ(QXWriteFile(bus.handle, bus.sb(), created, data, 3), 3);
    } else {
        EXPECT_EQ(space, 0);
        QXCloseFile(bus.handle, bus.sb(), created);
    }

    ASSERT_EQ(QXFormat(bus.handle, bus.sb()), 1);
    uint8_t listing[ZUMF_FILE_ENTRY_SIZE] = {};
    EXPECT_EQ(QXFirstFile(bus.handle, bus.sb(), listing), 0);
    const zumf_test::ImageReport report = zumf_test::CheckDevice(bus, device.rom, c.pages, c.memory_type);
    EXPECT_TRUE(report.ok()) << report.Describe();
    EXPECT_TRUE(report.root.files.empty()) << report.Describe();
}

INSTANTIATE_TEST_SUITE_P(Families, FormatTest, ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kFormatCases)),
                         transport_test::CaseParamName<FormatCase>);

class FormatRefusalTest : public transport_test::TransportTest {};

TEST_P(FormatRefusalTest, RefusesDevicesItCannotWrite) {
    struct Refusal {
        uint8_t family;
        int16_t expected;
    };
    // An EPROM device without a program job, an A-D converter, a device without memory.
    const Refusal refusals[] = {{0x0B, ZUMF_FS_NO_PROGRAM_JOB}, {0x20, ZUMF_FS_DEVICE_UNUSABLE},
                                {0x01, ZUMF_FS_DEVICE_UNUSABLE}};
    std::vector<transport_test::DeviceSpec> devices;
    for (const Refusal &r : refusals) devices.push_back(Device(r.family, 0x5300 + r.family));
    Start(devices);
    for (size_t i = 0; i < devices.size(); ++i) {
        ASSERT_EQ(bus.Select(devices[i].rom), 1);
        bus.ClearTrace();
        EXPECT_EQ(QXFormat(bus.handle, bus.sb()), refusals[i].expected) << "family " << int(refusals[i].family);
        EXPECT_TRUE(WrittenPages(bus.Trace(), MEM_NVRAM).empty());
    }
    EXPECT_EQ(QXFormat(bus.handle + 0x100000, nullptr), ZUMF_SESSION_INVALID);
}

INSTANTIATE_TEST_SUITE_P(Drivers, FormatRefusalTest, TRANSPORT_BOTH_DRIVERS, transport_test::DriverParamName);

}  // namespace
