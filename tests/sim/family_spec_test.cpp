// SPDX-License-Identifier: MIT
// Family records of the current device: QXGetFamilySpec and the raw GetFamilySpec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "sim_bus.h"
#include "zumf32.h"

namespace {

using zumf_test::Driver;
using zumf_test::MakeRom;
using zumf_test::SimBus;

// Joins two record bytes low byte first, so 0x00 followed by 0x01 gives 256, the page count of
// family 0x0C that one byte could not hold. The cast to int16_t keeps the sign: 0xFF 0xFF reads as
// -1.
int Short(const uint8_t *record, int offset) {
    return static_cast<int16_t>(record[offset] | (record[offset + 1] << 8));
}

// One row per family code. The fields after result default to zero so that a refused family needs
// just its code and its result; the test returns before it would compare the rest.
struct FamilyCase {
    uint8_t family;
    int16_t result;  // of both functions
    int pages = 0, page_length = 0, status_pages = 0, byte7 = 0, overdrive = 0, memory_type = 0;
    // These two fields are checked against the record of GetFamilySpec alone, because
    // QXGetFamilySpec's record is not tested for them.
    int bitmap_page = 0, last_status_page = 0;  // raw record only
    int commas = 0;                             // fields in the text minus one
};

// The rows cover ordinary memory, families without pages, an entry whose text has an extra comma
// and three codes that have no record. Status pages and last_status_page must agree: 40 status
// pages on 0x0B go with last page 39.
const FamilyCase kCases[] = {
    {0x0C, 1, 256, 32, 0, 0, 1, MEM_NVRAM, 1, 0, 2},
    {0x8C, 1, 256, 32, 0, 0, 1, MEM_NVRAM, 1, 0, 2},  // shares the row of 0x0C
    {0x09, 1, 4, 32, 1, 8, 1, MEM_EPROM, 0, 0, 2},
    {0x0B, 1, 64, 32, 40, 8, 1, MEM_EPROM_EXT, 8, 39, 2},
    {0x12, 1, 4, 32, 1, 8, 0, MEM_EPROM_SWITCH, 0, 0, 2},
    {0x01, 1, 0, 0, 0, 0, 1, MEM_NONE, 0, 0, 2},
    {0x1F, 1, 0, 32, 0, 0, 0, MEM_NONE, 0, 0, 2},
    {0x14, 1, 1, 32, 0, 0, 0, MEM_EEPROM_OTP, 0, 0, 3},  // its description holds a comma
    {0x18, 1, 16, 32, 0, 0, 1, MEM_SHA, 0, 0, 1},        // two fields only
    {0x20, 1, 3, 8, 0, 0, 1, MEM_ADC, 0, 0, 2},
    {0x24, ZUMF_NET_NOT_AVAILABLE},
    {0x7E, ZUMF_NET_NOT_AVAILABLE},
    {0x03, ZUMF_NET_NOT_AVAILABLE},
};

class FamilySpecTest : public ::testing::TestWithParam<std::tuple<Driver, FamilyCase>> {
  protected:
    void SetUp() override {
        bus_ = std::make_unique<SimBus>(std::get<0>(GetParam()));
        bus_->Save();
        ASSERT_GT(bus_->Start(), 0);
    }
    // Built in SetUp from the driver half of the parameter, so each case has its own bus and no
    // selection carries over from the case before.
    std::unique_ptr<SimBus> bus_;
};

TEST_P(FamilySpecTest, RecordsOfTheSelectedFamily) {
    const FamilyCase &c = std::get<1>(GetParam());
    // The family comes from the RomCode in the port slot: the device need not be on the bus.
    ASSERT_EQ(bus_->Select(MakeRom(c.family, 0x123456)), 1);
    // The fill value 0xEE marks bytes that the call leaves alone. The checks below rely on it
    // twice: for the gap in the middle of the record and for the whole record when the family is
    // refused.
    std::vector<uint8_t> spec(ZUMF_FAMILY_SPEC_SIZE, 0xEE);
    uint8_t raw[ZUMF_FAMILY_RAW_SIZE];
    std::memset(raw, 0xEE, sizeof raw);
    // Cleared after Start and Select, so the empty trace demanded below speaks for the two record
    // calls only and not for the traffic of setting up.
    bus_->ClearTrace();
    EXPECT_EQ(QXGetFamilySpec(bus_->handle, bus_->sb(), spec.data()), c.result);
    EXPECT_EQ(GetFamilySpec(bus_->handle, bus_->sb(), raw), c.result);
    EXPECT_TRUE(bus_->Trace().empty());
    EXPECT_EQ(raw[0], 0xEE);  // byte 0 is never written
    if (c.result != 1) {
        // A refused family must leave the caller's record as it was, so a caller cannot take a
        // half-filled record for a valid one. The fields are meaningless from here on, hence the
        // early return.
        EXPECT_EQ(spec, std::vector<uint8_t>(ZUMF_FAMILY_SPEC_SIZE, 0xEE));
        return;
    }
    EXPECT_EQ(Short(spec.data(), ZUMF_FAMILY_SPEC_PAGES), c.pages);
    EXPECT_EQ(Short(spec.data(), ZUMF_FAMILY_SPEC_PAGE_LENGTH), c.page_length);
    EXPECT_EQ(Short(spec.data(), ZUMF_FAMILY_SPEC_STATUS_PAGES), c.status_pages);
    EXPECT_EQ(Short(spec.data(), ZUMF_FAMILY_SPEC_BYTE7), c.byte7);
    EXPECT_EQ(Short(spec.data(), ZUMF_FAMILY_SPEC_OVERDRIVE), c.overdrive);
    EXPECT_EQ(Short(spec.data(), ZUMF_FAMILY_SPEC_MEMORY_TYPE), c.memory_type);
    // The numeric fields end before byte 12 and the text starts later. The bytes between must keep
    // the caller's fill, and the index is printed to show which one was changed.
    for (int i = 12; i < ZUMF_FAMILY_SPEC_TEXT; ++i) EXPECT_EQ(spec[static_cast<size_t>(i)], 0xEE) << i;

    const char *text = reinterpret_cast<const char *>(spec.data() + ZUMF_FAMILY_SPEC_TEXT);
    // The search for the terminator is bounded by the text field. A missing terminator then gives
    // the full field size and fails the assertion below, instead of reading on past the record.
    const size_t length = strnlen(text, ZUMF_FAMILY_SPEC_TEXT_SIZE);
    ASSERT_LT(length, static_cast<size_t>(ZUMF_FAMILY_SPEC_TEXT_SIZE));
    const std::string s(text, length);
    EXPECT_EQ(static_cast<int>(std::count(s.begin(), s.end(), ',')), c.commas) << s;
    EXPECT_NE(s.front(), ',') << s;  // a part name comes first
    EXPECT_NE(s.back(), ',') << s;   // and a description last

    // The raw record stores a last page number, not a count, so 256 pages fit in a byte as 255. A
    // family with no pages and one with a single page (0x14) both give 0 and cannot be told apart
    // by this byte.
    EXPECT_EQ(raw[ZUMF_FAMILY_RAW_LAST_PAGE], c.pages ? c.pages - 1 : 0);
    EXPECT_EQ(raw[ZUMF_FAMILY_RAW_MEMORY_TYPE], c.memory_type);
    EXPECT_EQ(raw[ZUMF_FAMILY_RAW_BITMAP_PAGE], c.bitmap_page);
    EXPECT_EQ(raw[ZUMF_FAMILY_RAW_LAST_STATUS_PAGE], c.last_status_page);
    EXPECT_EQ(raw[ZUMF_FAMILY_RAW_OVERDRIVE], c.overdrive);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, FamilySpecTest,
                         ::testing::Combine(::testing::Values(Driver::Fallback, Driver::Native),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto &info) {
                             // Test names must be unique within the suite, so the family code is
                             // appended as two hex digits: 0x0C and 0x8C end in _0C and _8C
                             // although they share a row of data.
                             char name[40];
                             std::snprintf(name, sizeof name, "%s_%02X",
                                           zumf_test::DriverName(std::get<0>(info.param)).c_str(),
                                           std::get<1>(info.param).family);
                             return std::string(name);
                         });

class FamilySpecFailureTest : public ::testing::TestWithParam<Driver> {};

TEST_P(FamilySpecFailureTest, UnreadableRomCodeAndEndedSession) {
    SimBus bus(GetParam());
    bus.Save();
    ASSERT_GT(bus.Start(), 0);
    ASSERT_EQ(bus.Select(MakeRom(0x0C, 1)), 1);
    std::vector<uint8_t> full(ZUMF_STATE_BUFFER_SIZE, 0);
    // The low digit runs from 0 to 15, giving sixteen different port values from 0x90 to 0x9F.
    // They use up the state buffer, so the record calls find no RomCode for the bus's own port and
    // return 0, not a negative code.
    for (int other = 0; other < 16; ++other) {  // another buffer whose pairs all belong to port type 9
        uint8_t record[ZUMF_SEARCH_STATE_SIZE];
        ASSERT_EQ(QXSearchState(0x90 + other, full.data(), 1, record), 1);
    }
    std::vector<uint8_t> spec(ZUMF_FAMILY_SPEC_SIZE, 0);
    uint8_t raw[ZUMF_FAMILY_RAW_SIZE] = {0};
    EXPECT_EQ(QXGetFamilySpec(bus.handle, full.data(), spec.data()), 0);
    EXPECT_EQ(GetFamilySpec(bus.handle, full.data(), raw), 0);

    // The handle is copied before End, so the calls below pass the number of the ended session
    // whatever End does to bus.handle.
    const int32_t ended = bus.handle;
    bus.End();
    EXPECT_EQ(QXGetFamilySpec(ended, bus.sb(), spec.data()), ZUMF_SESSION_INVALID);
    EXPECT_EQ(GetFamilySpec(ended, bus.sb(), raw), ZUMF_SESSION_INVALID);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, FamilySpecFailureTest, ::testing::Values(Driver::Fallback, Driver::Native),
                         [](const auto &info) { return zumf_test::DriverName(info.param); });

}  // namespace
