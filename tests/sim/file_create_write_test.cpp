// SPDX-License-Identifier: MIT
// Create and write through the exported interface: chains read back, the space a create reports,
// directory pages, the single-page files of counter and SHA devices, the one-page device and the
// other rewritable types.
#include "file_ops_fixture.h"

namespace {

using namespace file_ops;

// ---- Write and read back -------------------------------------------------------------------------

struct LengthCase {
    const char *name;
    int length;
    // Each page holds 28 data bytes, and page 0 is the root directory, so a chain on a fresh
    // device starts at page 1.
    std::vector<int> pages;  // the chain the write allocates on a fresh 16-page device
};
// The lengths sit on the page boundaries: 28 bytes fill page 1, and byte 29 opens page 2. Sixty
// bytes are 28 + 28 + 4, so three pages, and 100 bytes are 3 * 28 + 16, so four. The empty file
// still takes one page.
const LengthCase kLengths[] = {
    {"Empty", 0, {1}},          {"OneByte", 1, {1}},     {"OnePageFull", 28, {1}},
    {"TwoPages", 29, {1, 2}},   {"Sixty", 60, {1, 2, 3}}, {"FourPages", 100, {1, 2, 3, 4}},
};
void PrintTo(const LengthCase &c, std::ostream *os) { *os << c.name; }

class FileWriteReadTest : public ::testing::TestWithParam<std::tuple<Driver, LengthCase>> {};

// Checks the write from two sides: first the raw device image, then the library's own read, so an
// error that writing and reading share cannot hide.
TEST_P(FileWriteReadTest, WritesTheChainAndReadsItBack) {
    const LengthCase &c = std::get<1>(GetParam());
    Fs fs(std::get<0>(GetParam()), 0x06);
    ASSERT_READY(fs);
    const Bytes data = Text(static_cast<size_t>(c.length));

    ASSERT_EQ(fs.Write("DATA", 7, data), c.length);

    const ImageReport report = fs.Image();
    ASSERT_TRUE(report.ok()) << report.Describe();
    const zumf_test::ImageFile *file = FileIn(report.root, "DATA", 7);
    ASSERT_NE(file, nullptr) << report.Describe();
    EXPECT_EQ(file->contents, data);
    EXPECT_EQ(file->pages, c.pages);
    // The page count stored in the directory entry has to agree with the length of the chain that
    // was followed.
    EXPECT_EQ(file->entry_pages, static_cast<int>(c.pages.size()));
    EXPECT_FALSE(file->attribute);

    // The file was written as "DATA" and is read as "data", so the lookup has to ignore case. The
    // buffer is exactly as long as the file.
    const auto [read, bytes] = fs.Read("data", 7, c.length);
    EXPECT_EQ(read, c.length);
    EXPECT_EQ(bytes, data);
    if (c.length > 0) {
        // A buffer one byte short is refused instead of filled in part. The empty file is left out
        // because its buffer length would be -1.
        EXPECT_EQ(fs.Read("DATA", 7, c.length - 1).first, ZUMF_FS_BUFFER_TOO_SMALL);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FileWriteReadTest, ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kLengths)),
                         transport_test::CaseParamName<LengthCase>);
INSTANTIATE_TEST_SUITE_P(NetworkLengths, FileWriteReadTest,
                         ::testing::Combine(TRANSPORT_NETWORK_DRIVER, ::testing::ValuesIn(kLengths)),
                         transport_test::CaseParamName<LengthCase>);

TEST_P(FileOpsTest, CreateReportsTheSpaceAWriteMayUse) {
    Fs fs(GetParam(), 0x08);  // 4 pages: 3 free after the format
    ASSERT_READY(fs);
    int16_t space = -1;
    struct Step {
        const char *name;
        int expected_space;
        int length;
        int16_t expected_write;
    };
    // 28 per free page less one page kept for a directory page, but 28 when one page is free.
    const Step steps[] = {{"A", 56, 28, 28}, {"B", 28, 28, 28}, {"C", 28, 29, ZUMF_FS_NO_SPACE}, {"C", 28, 28, 28},
                          {"D", 0, 0, ZUMF_FS_NO_SPACE}};
    // With 3 pages free, A sees (3 - 1) * 28 = 56 and takes one page. B sees (2 - 1) * 28 = 28. C
    // sees the last page's 28, so 29 bytes are refused; the page stays free and the name unused,
    // and C can be created again with 28. D finds nothing free, and even an empty write fails
    // because it needs a page.
    for (const Step &s : steps) {
        const int16_t fh = fs.Create(s.name, 1, &space);
        ASSERT_GE(fh, 0) << s.name;
        EXPECT_EQ(space, s.expected_space) << s.name;
        Bytes data = Text(static_cast<size_t>(s.length));
        EXPECT_EQ(QXWriteFile(fs.h(), fs.sb(), fh, data.data(), static_cast<int16_t>(s.length)),
                  s.expected_write)
            << s.name;
        QXCloseFile(fs.h(), fs.sb(), fh);
    }
    const ImageReport report = fs.Image();
    EXPECT_TRUE(report.ok()) << report.Describe();
    // Only A, B and C are left: neither the refused first C nor D may leave an entry behind.
    EXPECT_EQ(report.root.files.size(), 3u) << report.Describe();
}

TEST_P(FileOpsTest, FullDirectoryPageTakesANewPageThatCostsSpace) {
    Fs fs(GetParam(), 0x06);
    ASSERT_READY(fs);
    // Three entries of 7 bytes fill the root page, so the next new file has to extend the
    // directory.
    for (const char *name : {"A", "B", "C"}) ASSERT_EQ(fs.Write(name, 1, {1}), 1);  // pages 1-3
    ASSERT_EQ(fs.PacketOn(0).size(), 29u);  // ControlRecord, three entries, continuation byte

    // 12 free pages, one of them for the new directory page: 11 pages of data fit, no byte more.
    EXPECT_EQ(fs.Write("BIG", 2, Text(11 * 28 + 1)), ZUMF_FS_NO_SPACE);
    // This succeeds only if the refused write above gave back whatever it had taken, because the
    // 308 bytes and the directory page need all 12 free pages.
    ASSERT_EQ(fs.Write("BIG", 2, Text(11 * 28)), 11 * 28);

    const ImageReport report = fs.Image();
    ASSERT_TRUE(report.ok()) << report.Describe();
    // The data takes the lowest free pages, 4 to 14, and the directory page gets the one that
    // remains, 15.
    const std::vector<int> expected_chain = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const zumf_test::ImageFile *big = FileIn(report.root, "BIG", 2);
    ASSERT_NE(big, nullptr) << report.Describe();
    EXPECT_EQ(big->pages, expected_chain);
    EXPECT_EQ(report.root.pages, (std::vector<int>{0, 15}));
    // The last byte of a directory packet is the number of the next page, so page 0 now points to
    // 15.
    EXPECT_EQ(fs.PacketOn(0).back(), 15);
    // The new page holds one entry: four name bytes, extension 2, start page 4 and page count 11.
    // The final 0 is the continuation byte that ends the directory chain.
    Bytes new_page = Name4("BIG");
    new_page.insert(new_page.end(), {2, 4, 11, 0});
    EXPECT_EQ(fs.PacketOn(15), new_page);
    // The root, three small files, 11 data pages and the new directory page add up to all 16
    // pages.
    for (int p = 0; p < 16; ++p) EXPECT_TRUE(report.PageMarked(p)) << p;
    EXPECT_EQ(fs.Read("BIG", 2).second, Text(11 * 28));
}

// ---- Single-page files ------------------------------------------------------------------------------

struct SinglePageCase {
    const char *name;
    uint8_t family;
    uint8_t extension;
    int first_top_page;  // the lowest page such a file may take
};
const SinglePageCase kSinglePages[] = {
    {"Counter16", 0x1D, 101, 12},
    {"Counter4", 0x1C, 101, 1},
    {"Sha", 0x18, 102, 12},
};
void PrintTo(const SinglePageCase &c, std::ostream *os) { *os << c.name; }

class SinglePageFileTest : public ::testing::TestWithParam<std::tuple<Driver, SinglePageCase>> {};

// The 8 bytes the device sends after a page: its write counter, little-endian, and 4 zero bytes.
Bytes FurtherBytes(const Fs &fs, int page) {
    // Taken from the bus file and not through the library, so the expected bytes do not depend on
    // the code under test. A device without counters there gives zeros.
    const nlohmann::json file = fs.bus.BusFile();
    uint32_t counter = 0;
    for (const auto &d : file.at("devices"))
        if (d.value("rom", "") == zumf_test::RomHex(fs.device.rom) && d.contains("counters"))
            counter = d["counters"].at(static_cast<size_t>(page)).get<uint32_t>();
    return {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter >> 16),
            static_cast<uint8_t>(counter >> 24), 0, 0, 0, 0};
}

TEST_P(SinglePageFileTest, LiesInTheTopPagesAndReadsWithTheFurtherBytes) {
    const SinglePageCase &c = std::get<1>(GetParam());
    const FamilyInfo info = InfoFor(c.family);
    // Recognisable write counters on every page.
    nlohmann::json counters = nlohmann::json::array();
    // Gives each page its own value, so reading the wrong page's counter shows. Page 12 gets
    // 0x01020300 + 0x000C000C = 0x010E030C, which the device sends as 0C 03 0E 01.
    for (int p = 0; p < info.pages; ++p) counters.push_back(0x01020300u + static_cast<uint32_t>(p) * 0x10001u);
    Fs fs(std::get<0>(GetParam()), c.family, true, {}, {{"counters", counters}});
    ASSERT_READY(fs);

    int16_t space = 0;
    Bytes entry;
    const int16_t fh = fs.Create("CNT", c.extension, &space, &entry);
    ASSERT_GE(fh, 0);
    EXPECT_EQ(space, 28);
    const int page = entry[ZUMF_FILE_ENTRY_START_PAGE];
    EXPECT_EQ(page, c.first_top_page);
    // Create already hands back the page's further bytes, in bytes 8 to 15 of the entry buffer,
    // before anything is written.
    EXPECT_EQ(Bytes(entry.begin() + 8, entry.begin() + 16), FurtherBytes(fs, page));

    // A second one, while the first is only created, takes the next top page.
    Bytes second_entry;
    const int16_t second = fs.Create("TWO", c.extension, nullptr, &second_entry);
    ASSERT_GE(second, 0);
    EXPECT_EQ(second_entry[ZUMF_FILE_ENTRY_START_PAGE], c.first_top_page + 1);
    // A file of this kind cannot continue on another page, so 29 bytes are one too many.
    uint8_t too_long[29] = {};
    EXPECT_EQ(QXWriteFile(fs.h(), fs.sb(), second, too_long, 29), ZUMF_FS_NO_SPACE);
    QXCloseFile(fs.h(), fs.sb(), second);

    Bytes data = Text(10, 0x40);
    ASSERT_EQ(QXWriteFile(fs.h(), fs.sb(), fh, data.data(), 10), 10);

    const int16_t reader = fs.Open("CNT", c.extension);
    ASSERT_GE(reader, 0);
    Bytes buffer(64, 0xEE);
    // The buffer must hold the data and the 8 further bytes, 10 + 8 = 18, so 17 is refused. The
    // handle stays usable for the read that follows.
    EXPECT_EQ(QXReadFile(fs.h(), fs.sb(), reader, buffer.data(), 17), ZUMF_FS_BUFFER_TOO_SMALL);
    // The result counts the 10 data bytes only, although 18 bytes are delivered.
    ASSERT_EQ(QXReadFile(fs.h(), fs.sb(), reader, buffer.data(), 18), 10);
    QXCloseFile(fs.h(), fs.sb(), reader);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), data);
    // The counter is read again here, so if the write moved it, the expectation moves with it.
    EXPECT_EQ(Bytes(buffer.begin() + 10, buffer.begin() + 18), FurtherBytes(fs, page));
    // The fill value 0xEE shows that nothing was stored past the 18 bytes.
    EXPECT_EQ(buffer[18], 0xEE);

    const ImageReport report = fs.Image();
    ASSERT_TRUE(report.ok()) << report.Describe();
    const zumf_test::ImageFile *file = FileIn(report.root, "CNT", c.extension);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->pages, std::vector<int>{page});
    EXPECT_EQ(file->contents, data);
}

INSTANTIATE_TEST_SUITE_P(Devices, SinglePageFileTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kSinglePages)),
                         transport_test::CaseParamName<SinglePageCase>);

TEST_P(FileOpsTest, OnePageDeviceFormatsButHoldsNoFile) {
    Fs fs(GetParam(), 0x14);
    ASSERT_READY(fs);
    int16_t space = -1;
    // The single page is the root directory itself. Create still succeeds and reports 0 bytes; the
    // refusal comes with the write, even one of length 0, since an empty file needs a page too.
    const int16_t fh = fs.Create("A", 1, &space);
    ASSERT_GE(fh, 0);
    EXPECT_EQ(space, 0);
    uint8_t none = 0;
    EXPECT_EQ(QXWriteFile(fs.h(), fs.sb(), fh, &none, 0), ZUMF_FS_NO_SPACE);
    EXPECT_EQ(fs.Directory(kMake, "D"), ZUMF_FS_NO_SPACE);
    EXPECT_EQ(fs.List(), std::vector<std::string>{});
    const ImageReport report = fs.Image();
    EXPECT_TRUE(report.ok()) << report.Describe();
}

TEST_P(FileOpsTest, FilesOfOtherRewritableTypesReadBack) {
    for (uint8_t family : {0x23, 0x1D, 0x18, 0x0A, 0x0C}) {
        Fs fs(GetParam(), family);
        ASSERT_READY(fs);
        // Seventy bytes are 28 + 28 + 14, so each type has to handle a chain of three pages.
        ASSERT_EQ(fs.Write("F", 1, Text(70)), 70) << int(family);
        ASSERT_EQ(fs.Directory(kMake, "D"), 1) << int(family);
        EXPECT_EQ(fs.Read("F", 1).second, Text(70)) << int(family);
        // Deleting the file must leave the directory made after it in place, as the image check
        // below confirms.
        ASSERT_EQ(fs.Delete("F", 1), 1) << int(family);
        const ImageReport report = fs.Image();
        EXPECT_TRUE(report.ok()) << int(family) << report.Describe();
        EXPECT_EQ(report.root.directories.size(), 1u);
        EXPECT_TRUE(report.root.files.empty());
    }
}

// ---- Damaged images --------------------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(Drivers, FileOpsTest, TRANSPORT_BOTH_DRIVERS, transport_test::DriverParamName);
// Runs the same tests again over the network driver.
INSTANTIATE_TEST_SUITE_P(Network, FileOpsTest, TRANSPORT_NETWORK_DRIVER, transport_test::DriverParamName);

}  // namespace
