// SPDX-License-Identifier: MIT
// Listing and directory change on hand-built images: QXFirstFile, QXNextFile, QXChangeDirectory
// with the "." and ".." entries, device changes, the depth limit, and damaged images that end in
// their result code.
#include <string>
#include <vector>

#include "fs_image.h"
#include "image_checker.h"

namespace {

using namespace fs_image;
using transport_test::BusUser;
using transport_test::Device;
using transport_test::DeviceSpec;
using transport_test::Driver;
using zumf_test::Rom;

constexpr uint8_t kNvram16 = 0x06;  // 16 pages, memory type 1
constexpr uint8_t kNvram64 = 0x0A;  // 64 pages, bitmap file on page 1
// Upper bound on the calls of one listing, so that a listing that never ends fails a test instead
// of hanging it. The longest listing expected in full here takes 9 calls, well below the bound.
constexpr int kMaxCalls = 300;
constexpr size_t kSlot = transport_test::kFirstSlot;
// Offset within the slot, counted from kSlot, of the 8 ROM bytes naming the device that the
// remembered directory belongs to. Tests compare them with a device's ROM to see whose directory
// state is held.
constexpr size_t kSlotDirectoryRom = 137;

// The counter is raised before it is returned, so no two calls in a process give the same serial
// and the first gives 0x4C0001. Tests that put two devices on one bus rely on this to tell them
// apart.
uint64_t NextSerial() {
    static uint64_t serial = 0x4C0000;
    return ++serial;
}

// One listing call, copied out of the entry record. The numeric fields are int so that they can be
// compared in lists and print as numbers. When the result is 0 or below, the tests look at the
// result alone, as the other fields are then just what the buffer held.
struct Listed {
    int16_t result;
    std::string name;
    int extension, start, pages, attribute;
    Bytes bitmap;
};

// Copies out of the record, so the caller can reuse its buffer for the next call. The record must
// have its full size, since 4 name bytes and 8 bitmap bytes are read at fixed offsets.
Listed FromRecord(int16_t result, const uint8_t *e) {
    return {result,
            std::string(e + ZUMF_FILE_ENTRY_NAME, e + ZUMF_FILE_ENTRY_NAME + 4),
            e[ZUMF_FILE_ENTRY_EXTENSION],
            e[ZUMF_FILE_ENTRY_START_PAGE],
            e[ZUMF_FILE_ENTRY_PAGES],
            e[ZUMF_FILE_ENTRY_ATTRIBUTE],
            Bytes(e + ZUMF_FILE_ENTRY_BITMAP, e + ZUMF_FILE_ENTRY_BITMAP + 8)};
}

// Text for failure messages: a root with one file DATA begins "[204 DATA]", followed by the end
// result and the name left in the buffer.
std::string Names(const std::vector<Listed> &list) {
    std::string s;
    for (const Listed &l : list) s += "[" + std::to_string(l.result) + " " + l.name + "]";
    return s;
}

// A directory path record: reference and names.
Bytes PathRecord(uint8_t reference, const std::vector<std::string> &names) {
    // The record has room for names up to the maximum depth, and each name beyond it adds 4 bytes.
    // With a limit of 10, a path of 13 names gets 12 more. Without them the copy below would write
    // past the end for the paths that are too long on purpose.
    Bytes p(ZUMF_DIRECTORY_PATH_SIZE + 4 * (names.size() > ZUMF_DIRECTORY_MAX_DEPTH ? names.size() - ZUMF_DIRECTORY_MAX_DEPTH : 0), 0);
    p[ZUMF_DIRECTORY_PATH_COUNT] = static_cast<uint8_t>(names.size());
    p[ZUMF_DIRECTORY_PATH_REFERENCE] = reference;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string n = names[i];
        // Names fill exactly 4 characters: shorter ones are padded with blanks, so ".." is stored
        // as "..  ", and longer ones are cut.
        n.resize(4, ' ');
        std::memcpy(&p[ZUMF_DIRECTORY_PATH_NAMES + 4 * i], n.data(), 4);
    }
    return p;
}

// Each test runs once per driver, given to BusUser as the test parameter. Start has to put the
// devices on the bus before the helpers below are used, because they all work through the bus
// handle and its state buffer.
class ListingTest : public ::testing::TestWithParam<Driver>, public BusUser {
  protected:
    ListingTest() : BusUser(GetParam()) {}

    // One listing from its start: every result up to and including the first that is not above 0.
    std::vector<Listed> ListAll() {
        // The closing result is kept as well, so the list is never empty: three files give four
        // elements and an empty directory gives one.
        std::vector<Listed> out;
        uint8_t e[ZUMF_FILE_ENTRY_SIZE] = {};
        int16_t r = QXFirstFile(bus.handle, bus.sb(), e);
        out.push_back(FromRecord(r, e));
        // Counting starts at 1 because QXFirstFile was already a call. Both the end of the listing
        // (0) and an error (negative) stop the loop.
        for (int calls = 1; r > 0 && calls < kMaxCalls; ++calls) {
            r = QXNextFile(bus.handle, bus.sb(), e);
            out.push_back(FromRecord(r, e));
        }
        return out;
    }

    // Operation 0 sets the current directory, while CurrentPath uses operation 1 to read it. The
    // record is built in a local buffer because the call takes a pointer to writable bytes.
    int16_t Change(uint8_t reference, const std::vector<std::string> &names) {
        Bytes p = PathRecord(reference, names);
        return QXChangeDirectory(bus.handle, bus.sb(), 0, p.data());
    }

    // The current path read back: depth, reference and names.
    std::string CurrentPath() {
        // The 0xEE fill makes bytes that the read leaves unwritten show up in the text, where
        // zeros could pass for a count of 0.
        Bytes p(ZUMF_DIRECTORY_PATH_SIZE, 0xEE);
        const int16_t r = QXChangeDirectory(bus.handle, bus.sb(), 1, p.data());
        if (r != 1) return "read failed " + std::to_string(r);
        // Gives the count, the reference character and then each name with a slash, such as
        // "2\DIR1/DIR2/". The names are read from offset 2 in steps of 4, so the second one is
        // bytes 6 to 9.
        std::string s = std::to_string(p[0]) + static_cast<char>(p[1]);
        // The second condition keeps a wrong count, such as the fill value, from reading past the
        // end of the record.
        for (int i = 0; i < p[0] && i < ZUMF_DIRECTORY_MAX_DEPTH; ++i)
            s += std::string(p.begin() + 2 + 4 * i, p.begin() + 6 + 4 * i) + "/";
        return s;
    }
};

// ---- Root listings -------------------------------------------------------------------------

TEST_P(ListingTest, RootWithThreeFilesListsEachOnceThenStartsOver) {
    Image image(16);
    // The bitmap 0x1F has bits 0 to 4 set: the root on page 0, DATA on 1, LOGS on 2 and BIG on 3
    // and 4.
    image.Packet(0, DirectoryPage(LocalRoot({0x1F}),
                                  {Entry("DATA", 1, 1, 1), Entry("LOGS", 5 | kFlag, 2, 1), Entry("BIG ", 7, 3, 2)}, 0));
    // BIG fills page 3 with 28 bytes, and the last argument links that page to page 4, where the
    // other 4 bytes are. That makes the 32 bytes expected from the checker below.
    image.FilePage(1, "hello").FilePage(2, "log").FilePage(3, std::string(28, 'x'), 4).FilePage(4, "tail");
    const DeviceSpec device = Device(kNvram16, NextSerial(), image.memory);
    Start({device});

    const auto list = ListAll();
    ASSERT_EQ(list.size(), 4u) << Names(list);
    // The first entry of a listing is reported with 204 and each later one with 1, so a listing
    // that starts over can be told from one that goes on.
    EXPECT_EQ(list[0].result, 204);
    EXPECT_EQ(list[1].result, 1);
    EXPECT_EQ(list[2].result, 1);
    EXPECT_EQ(list[3].result, 0);
    EXPECT_EQ(list[0].name, "DATA");
    EXPECT_EQ((std::vector<int>{list[0].extension, list[0].start, list[0].pages, list[0].attribute}),
              (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(list[1].name, "LOGS");
    // The flag set in the extension byte of LOGS comes back as attribute 1, and the extension
    // itself is reported without it as 5.
    EXPECT_EQ((std::vector<int>{list[1].extension, list[1].attribute}), (std::vector<int>{5, 1}));
    EXPECT_EQ(list[2].name, "BIG ");
    EXPECT_EQ((std::vector<int>{list[2].extension, list[2].start, list[2].pages}), (std::vector<int>{7, 3, 2}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list[i].bitmap[0], 0x1F) << i;

    // The end of the listing starts the next one over.
    uint8_t e[ZUMF_FILE_ENTRY_SIZE] = {};
    EXPECT_EQ(QXNextFile(bus.handle, bus.sb(), e), 204);
    EXPECT_EQ(std::string(e, e + 4), "DATA");

    // The image is what the checker reads too.
    const auto report = zumf_test::CheckImage(image.memory, 16, MEM_NVRAM);
    EXPECT_TRUE(report.ok()) << report.Describe();
    const auto *big = zumf_test::FindFile(report.root, "BIG", 7);
    ASSERT_NE(big, nullptr) << report.Describe();
    EXPECT_EQ(big->contents.size(), 32u);
    EXPECT_EQ(big->pages, (std::vector<int>{3, 4}));
}

TEST_P(ListingTest, RootOverThreePagesIsListedInChainOrderWithTheBitmapFile) {
    Image image(64);
    // The control record takes the place of one entry, so page 0 holds three entries and page 5
    // four. The last argument is the next page, which gives the chain 0, 5, 9 with 0 as its end.
    // FileRoot(1, 1) puts the bitmap in a file of one page starting at page 1.
    image.Packet(0, DirectoryPage(FileRoot(1, 1), {Entry("F1  ", 1, 10, 1), Entry("F2  ", 1, 11, 1), Entry("F3  ", 1, 12, 1)}, 5));
    image.Packet(5, DirectoryPage({}, {Entry("F4  ", 1, 13, 1), Entry("F5  ", 1, 14, 1), Entry("F6  ", 1, 15, 1), Entry("F7  ", 1, 16, 1)}, 9));
    image.Packet(9, DirectoryPage({}, {Entry("F8  ", 1, 17, 1)}, 0));
    for (int p = 10; p <= 17; ++p) image.FilePage(p, "f" + std::to_string(p));
    // Pages 0, 1, 5, 9 and 10-17 used.
    image.Packet(1, {0x23, 0xFE, 0x03, 0, 0, 0, 0, 0, 0});
    Start({Device(kNvram64, NextSerial(), image.memory)});

    const auto list = ListAll();
    // Eight files and the closing 0 make nine results.
    ASSERT_EQ(list.size(), 9u) << Names(list);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(list[i].result, i == 0 ? 204 : 1) << i;
        EXPECT_EQ(list[i].name, "F" + std::to_string(i + 1) + "  ");
        EXPECT_EQ(list[i].start, 10 + i);
        // These are the first 8 bytes of page 1, so the bitmap was read from its file. 0x23 marks
        // pages 0, 1 and 5, 0xFE pages 9 to 15 and 0x03 pages 16 and 17.
        EXPECT_EQ(list[i].bitmap, (Bytes{0x23, 0xFE, 0x03, 0, 0, 0, 0, 0}));
    }
    EXPECT_EQ(list[8].result, 0);
    const auto report = zumf_test::CheckImage(image.memory, 64, MEM_NVRAM);
    EXPECT_TRUE(report.ok()) << report.Describe();
    EXPECT_EQ(report.root.pages, (std::vector<int>{0, 5, 9}));
}

TEST_P(ListingTest, EmptyRootListsNothing) {
    Image image(16);
    image.Packet(0, DirectoryPage(LocalRoot({0x01}), {}, 0));
    Start({Device(kNvram16, NextSerial(), image.memory)});
    const auto list = ListAll();
    // With no entry to deliver, QXFirstFile itself returns the 0 that ends the listing.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].result, 0);
}

// ---- Subdirectories ------------------------------------------------------------------------

// Root: DIR1 (hidden) and FILE.3; DIR1: DIR2 and NOTE.2; DIR2 empty.
Image TreeImage() {
    // Pages 0 to 4 hold the root, FILE, DIR1, DIR2 and NOTE, which is the bitmap 0x1F. Each
    // subdirectory's control record carries its parent's name and start page, so DIR2 points back
    // to DIR1 on page 2. Each call builds an equal image, so tests can give one to the device and
    // another to the checker.
    Image image(16);
    image.Packet(0, DirectoryPage(LocalRoot({0x1F}), {Entry("DIR1", kDirectory | kFlag, 2, 0), Entry("FILE", 3, 1, 1)}, 0));
    image.FilePage(1, "root file");
    image.Packet(2, DirectoryPage(SubControl("ROOT", 0), {Entry("DIR2", kDirectory, 3, 0), Entry("NOTE", 2, 4, 1)}, 0));
    image.Packet(3, DirectoryPage(SubControl("DIR1", 2), {}, 0));
    image.FilePage(4, "note");
    return image;
}

TEST_P(ListingTest, SubdirectoryListsDotAndDotDotThenItsEntries) {
    Start({Device(kNvram16, NextSerial(), TreeImage().memory)});

    ASSERT_EQ(Change('\\', {"DIR1", "DIR2"}), 1);
    EXPECT_EQ(CurrentPath(), "2\\DIR1/DIR2/");
    auto list = ListAll();
    ASSERT_EQ(list.size(), 3u) << Names(list);
    // In a subdirectory the "." entry opens the listing, so it is the one that gets 204.
    EXPECT_EQ(list[0].result, 204);
    EXPECT_EQ(list[0].name, ".   ");
    EXPECT_EQ((std::vector<int>{list[0].extension, list[0].start, list[0].pages, list[0].attribute}),
              (std::vector<int>{127, 3, 0, 0}));
    EXPECT_EQ(list[0].bitmap[0], 0x1F);
    EXPECT_EQ(list[1].result, 1);
    EXPECT_EQ(list[1].name, "..  ");
    // The ".." entry shows the start page of the parent, here DIR1 on page 2. Attribute 2 is the
    // hidden flag of DIR1: on a directory it reads as 2, while on a file such as LOGS above it
    // reads as 1.
    EXPECT_EQ((std::vector<int>{list[1].extension, list[1].start, list[1].attribute}), (std::vector<int>{127, 2, 2}));
    EXPECT_EQ(list[2].result, 0);

    // The reference '.' makes the path start at the current directory, so one ".." leads from
    // DIR1/DIR2 to DIR1.
    ASSERT_EQ(Change('.', {".."}), 1);
    EXPECT_EQ(CurrentPath(), "1\\DIR1/");
    list = ListAll();
    ASSERT_EQ(list.size(), 5u) << Names(list);
    EXPECT_EQ(list[0].name, ".   ");
    // The same directory that was ".." from below is now ".", with the same page and attribute.
    // Its own ".." is the root, on page 0 and without a flag.
    EXPECT_EQ((std::vector<int>{list[0].start, list[0].attribute}), (std::vector<int>{2, 2}));
    EXPECT_EQ(list[1].name, "..  ");
    EXPECT_EQ((std::vector<int>{list[1].start, list[1].attribute}), (std::vector<int>{0, 0}));
    EXPECT_EQ(list[2].name, "DIR2");
    EXPECT_EQ((std::vector<int>{list[2].extension, list[2].start}), (std::vector<int>{127, 3}));
    EXPECT_EQ(list[3].name, "NOTE");
    EXPECT_EQ(list[4].result, 0);

    const auto report = zumf_test::CheckImage(TreeImage().memory, 16, MEM_NVRAM);
    EXPECT_TRUE(report.ok()) << report.Describe();
    const auto *dir1 = zumf_test::FindDirectory(report.root, "DIR1");
    ASSERT_NE(dir1, nullptr);
    EXPECT_TRUE(dir1->attribute);
    ASSERT_NE(zumf_test::FindDirectory(*dir1, "DIR2"), nullptr);
    EXPECT_NE(zumf_test::FindFile(*dir1, "NOTE", 2), nullptr);
}

// One directory change with its outcome. The path afterwards is written as count, reference and
// names with slashes. For a refused change it has to equal the start path, because a failed change
// must leave the current directory alone.
struct ChangeCase {
    const char *name;
    std::vector<std::string> start;  // absolute path changed to first
    uint8_t reference;
    std::vector<std::string> names;
    int16_t result;
    const char *path_after;
};

class ChangeDirectoryTest : public ::testing::TestWithParam<std::tuple<Driver, ChangeCase>>, public BusUser {
  protected:
    ChangeDirectoryTest() : BusUser(std::get<0>(GetParam())) {}
};

TEST_P(ChangeDirectoryTest, LandsWhereThePathSaysOrChangesNothing) {
    const ChangeCase &c = std::get<1>(GetParam());
    Start({Device(kNvram16, NextSerial(), TreeImage().memory)});
    Bytes start = PathRecord('\\', c.start);
    // The start path must itself be accepted, otherwise the case would be tested from the wrong
    // directory.
    ASSERT_EQ(QXChangeDirectory(bus.handle, bus.sb(), 0, start.data()), 1);

    Bytes path = PathRecord(c.reference, c.names);
    EXPECT_EQ(QXChangeDirectory(bus.handle, bus.sb(), 0, path.data()), c.result);
    Bytes read(ZUMF_DIRECTORY_PATH_SIZE, 0);
    ASSERT_EQ(QXChangeDirectory(bus.handle, bus.sb(), 1, read.data()), 1);
    std::string s = std::to_string(read[0]) + static_cast<char>(read[1]);
    for (int i = 0; i < read[0]; ++i) s += std::string(read.begin() + 2 + 4 * i, read.begin() + 6 + 4 * i) + "/";
    EXPECT_EQ(s, c.path_after);
}

// In UpAndDownAgain two steps up lead from DIR1/DIR2 to the root and the third goes down into
// DIR1. FailedStepChangesNothing also reaches the root after two steps, but its third has nowhere
// to go, and the path stays at DIR1/DIR2 instead of stopping at the root. A path given with '/' or
// in lower case reads back with '\' and with the names as the directory holds them.
const ChangeCase kChangeCases[] = {
    {"AbsoluteFromAnywhere", {"DIR1", "DIR2"}, '\\', {"DIR1", "DIR2"}, 1, "2\\DIR1/DIR2/"},
    {"AbsoluteFromRoot", {}, '\\', {"DIR1"}, 1, "1\\DIR1/"},
    {"AnyOtherReferenceIsTheRoot", {"DIR1"}, '/', {"DIR1", "DIR2"}, 1, "2\\DIR1/DIR2/"},
    {"RelativeDown", {"DIR1"}, '.', {"DIR2"}, 1, "2\\DIR1/DIR2/"},
    {"UpToRoot", {"DIR1"}, '.', {".."}, 1, "0\\"},
    {"UpAndDownAgain", {"DIR1", "DIR2"}, '.', {"..", "..", "DIR1"}, 1, "1\\DIR1/"},
    {"DotStays", {"DIR1"}, '.', {". ", "DIR2", ". "}, 1, "2\\DIR1/DIR2/"},
    {"LowerCaseNameFound", {}, '\\', {"dir1", "Dir2"}, 1, "2\\DIR1/DIR2/"},
    {"UpFromRootFails", {}, '.', {".."}, -18, "0\\"},
    {"FailedStepChangesNothing", {"DIR1", "DIR2"}, '.', {"..", "..", ".."}, -18, "2\\DIR1/DIR2/"},
    {"FileIsNoDirectory", {"DIR1"}, '\\', {"FILE"}, -18, "1\\DIR1/"},
    {"MissingName", {"DIR1"}, '\\', {"DIR1", "NONE"}, -18, "1\\DIR1/"},
    {"EmptyPathIsTheRoot", {"DIR1"}, '\\', {}, 1, "0\\"},
};
// Runs each of the 13 cases with each driver.
INSTANTIATE_TEST_SUITE_P(Paths, ChangeDirectoryTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kChangeCases)),
                         transport_test::CaseParamName<ChangeCase>);

TEST_P(ListingTest, ChangeDirectoryRefusesUnknownOperations) {
    Start({Device(kNvram16, NextSerial(), TreeImage().memory)});
    Bytes path = PathRecord('\\', {"DIR1"});
    // DIR1 exists and operation 0 would accept this path, so the refusal can only come from the
    // operation number. The path read back afterwards is still the root.
    EXPECT_EQ(QXChangeDirectory(bus.handle, bus.sb(), 2, path.data()), -18);
    EXPECT_EQ(QXChangeDirectory(bus.handle, bus.sb(), -1, path.data()), -18);
    EXPECT_EQ(CurrentPath(), "0\\");
}

TEST_P(ListingTest, AnotherDeviceIsListedFromItsRoot) {
    Image other(16);
    other.Packet(0, DirectoryPage(LocalRoot({0x03}), {Entry("BDEV", 9, 1, 1)}, 0));
    other.FilePage(1, "b");
    const DeviceSpec a = Device(kNvram16, NextSerial(), TreeImage().memory);
    const DeviceSpec b = Device(kNvram16, NextSerial(), other.memory);
    Start({a, b});
    // Leaves the first device in a subdirectory, so that a path carried over to the second device
    // would be noticed.
    ASSERT_EQ(Change('\\', {"DIR1"}), 1);

    ASSERT_EQ(bus.Select(b.rom), 1);
    auto list = ListAll();
    ASSERT_EQ(list.size(), 2u) << Names(list);
    EXPECT_EQ(list[0].name, "BDEV");
    EXPECT_EQ(CurrentPath(), "0\\");
    // Listing the second device has made it the owner of the remembered directory state.
    EXPECT_EQ(Bytes(bus.state.begin() + kSlot + kSlotDirectoryRom, bus.state.begin() + kSlot + kSlotDirectoryRom + 8),
              b.rom);

    // Back on the first device the directory state belongs to the other one: its root again.
    ASSERT_EQ(bus.Select(a.rom), 1);
    list = ListAll();
    ASSERT_GE(list.size(), 1u);
    // Inside DIR1 the first name would be ".", so finding DIR1 itself shows that the listing ran
    // from the root.
    EXPECT_EQ(list[0].name, "DIR1");
}

// ---- EPROM redirection ----------------------------------------------------------------------

constexpr uint8_t kEpromExt64 = 0x0B;  // 64 pages, memory type 3, bitmap in status page 8
// Page n has its redirection byte at offset 256 + n, so the 64 pages take bytes 256 to 319, the
// last of these 320. The bitmap needs one bit per page, which is bytes 64 to 71.
constexpr size_t kStatusBytes = 40 * 8;
constexpr size_t kBitmapStatus = 64;      // status page 8
constexpr size_t kRedirectionStatus = 256;

// Commands of fresh data-page and status-page reads on the types 3 and 4.
int CountReadCommands(const std::vector<SkeinSimEvent> &trace) {
    int n = 0;
    // A block starts with the match command and the 8 ROM bytes, so the memory command is byte 9.
    // The size check comes first, so blocks that end before it are skipped and not read past their
    // end.
    for (const Bytes &block : zumf_test::Summarise(trace).blocks)
        if (block.size() > 9 && block[0] == transport_test::kMatchRom && (block[9] == 0xA5 || block[9] == 0xAA)) ++n;
    return n;
}

TEST_P(ListingTest, RedirectedEpromRootIsReadFromItsReplacementAndRememberedForEightSeconds) {
    Image image(64);
    // Erased EPROM reads as 0xFF, so page 0 stays blank and the directory can only be found by
    // following the redirection to page 7.
    std::fill(image.memory.begin(), image.memory.end(), 0xFF);
    image.Packet(7, DirectoryPage(FileRoot(8, 1), {Entry("FILE", 1, 2, 1)}, 0));
    image.FilePage(2, "eprom");
    Bytes status(kStatusBytes, 0xFF);
    // Programming clears bits, so a used page is a 0 bit in the status memory: ~0x85 is stored as
    // 0x7A. The listing turns it round again and reports 0x85.
    status[kBitmapStatus] = static_cast<uint8_t>(~0x85);  // pages 0, 2 and 7 used
    // The redirection is stored as the complement of the target page: ~7 is 0xF8 and sends readers
    // of page 0 to page 7. A byte left at 0xFF means no redirection.
    status[kRedirectionStatus + 0] = static_cast<uint8_t>(~7);
    Start({Device(kEpromExt64, NextSerial(), image.memory, status)});

    // Drops what was recorded while the bus was started, so only the reads of this listing are
    // counted.
    bus.ClearTrace();
    auto list = ListAll();
    ASSERT_EQ(list.size(), 2u) << Names(list);
    EXPECT_EQ(list[0].result, 204);
    EXPECT_EQ(list[0].name, "FILE");
    EXPECT_EQ(list[0].start, 2);
    EXPECT_EQ(list[0].bitmap[0], 0x85);
    // Shows that the counter does see reads. Without this the 0 expected of the second listing
    // could come from a counter that finds nothing.
    EXPECT_GT(CountReadCommands(bus.Trace()), 0);

    bus.ClearTrace();
    list = ListAll();
    ASSERT_EQ(list.size(), 2u) << Names(list);
    EXPECT_EQ(list[0].name, "FILE");
    EXPECT_EQ(CountReadCommands(bus.Trace()), 0) << "pages and the redirection came from the cache";

    const auto report = zumf_test::CheckImage(image.memory, 64, MEM_EPROM_EXT, status);
    EXPECT_TRUE(report.ok()) << report.Describe();
    EXPECT_NE(zumf_test::FindFile(report.root, "FILE", 1), nullptr) << report.Describe();
}

TEST_P(ListingTest, RedirectionsThatLoopEndTheListing) {
    Image image(64);
    std::fill(image.memory.begin(), image.memory.end(), 0xFF);
    Bytes status(kStatusBytes, 0xFF);
    status[kBitmapStatus] = static_cast<uint8_t>(~0x07);
    // Page 0 leads to 1, 1 to 2 and 2 back to 1, so no page with data is ever reached. The first
    // call already has to give up, which is why the listing holds the single result -3.
    status[kRedirectionStatus + 0] = static_cast<uint8_t>(~1);
    status[kRedirectionStatus + 1] = static_cast<uint8_t>(~2);
    status[kRedirectionStatus + 2] = static_cast<uint8_t>(~1);
    Start({Device(kEpromExt64, NextSerial(), image.memory, status)});
    const auto list = ListAll();
    ASSERT_EQ(list.size(), 1u) << Names(list);
    EXPECT_EQ(list[0].result, -3);
    const auto report = zumf_test::CheckImage(image.memory, 64, MEM_EPROM_EXT, status);
    EXPECT_NE(report.Describe().find("loop"), std::string::npos) << report.Describe();
}

// ---- Depth limit ---------------------------------------------------------------------------

// Eleven directories nested in a chain: D01 in the root on page 1, D02 in D01 on page 2, ...
Image NestedImage() {
    // The bitmap bytes 0xFF and 0x0F mark pages 0 to 11: the root and the eleven directories.
    Image image(16);
    image.Packet(0, DirectoryPage(LocalRoot({0xFF, 0x0F}), {Entry("D01 ", kDirectory, 1, 0)}, 0));
    // The directory of each level lies on the page with the level's number, so its parent is on
    // the page before and its child on the page after. Level 3 is D03 on page 3, with D02 on page
    // 2 as parent and D04 on page 4 as its one entry. Level 11 stays empty and ends the chain.
    for (int level = 1; level <= 11; ++level) {
        char parent[5], child[5];
        snprintf(parent, sizeof parent, "D%02d ", level - 1);
        snprintf(child, sizeof child, "D%02d ", level + 1);
        // The first level has the root as its parent, so the "D00 " formatted above is not used
        // there.
        const char *parent_name = level == 1 ? "ROOT" : parent;
        std::vector<Bytes> entries;
        if (level < 11) entries.push_back(Entry(child, kDirectory, static_cast<uint8_t>(level + 1), 0));
        image.Packet(level, DirectoryPage(SubControl(parent_name, static_cast<uint8_t>(level - 1)), entries, 0));
    }
    return image;
}

// Both ends are included: Levels(11, 11) is the single name "D11 ".
std::vector<std::string> Levels(int from, int to) {
    std::vector<std::string> names;
    for (int i = from; i <= to; ++i) {
        char n[5];
        snprintf(n, sizeof n, "D%02d ", i);
        names.push_back(n);
    }
    return names;
}

TEST_P(ListingTest, TenLevelsAreTheDeepestPathAndNothingBeyondIsWritten) {
    const DeviceSpec device = Device(kNvram16, NextSerial(), NestedImage().memory);
    Start({device});
    ASSERT_EQ(Change('\\', Levels(1, 10)), 1);
    const std::string ten = CurrentPath();
    EXPECT_EQ(ten.substr(0, 2), "10");
    // Copy of the slot from its start up to and including the byte at kSlotContinueRead. Comparing
    // it after the refused changes catches a write anywhere in that range, also behind the tenth
    // name, which CurrentPath would not show.
    const Bytes slot_before(bus.state.begin() + kSlot, bus.state.begin() + kSlot + transport_test::kSlotContinueRead + 1);

    // An eleventh level, relative or in one long path, is refused and changes nothing.
    EXPECT_EQ(Change('.', Levels(11, 11)), -18);
    EXPECT_EQ(Change('\\', Levels(1, 11)), -18);
    std::vector<std::string> long_path = Levels(1, 11);
    // The two "." steps go no deeper but lengthen the record to 13 names, more than the fixed path
    // record holds. The change still has to fail at D11 and write nothing beyond the path.
    long_path.insert(long_path.begin(), {".", "."});
    EXPECT_EQ(Change('\\', long_path), -18);
    EXPECT_EQ(CurrentPath(), ten);
    const Bytes slot_after(bus.state.begin() + kSlot, bus.state.begin() + kSlot + transport_test::kSlotContinueRead + 1);
    EXPECT_EQ(slot_after, slot_before);
    EXPECT_EQ(Bytes(bus.state.begin() + kSlot + kSlotDirectoryRom, bus.state.begin() + kSlot + kSlotDirectoryRom + 8),
              device.rom);

    // At depth 10 the listing still works, and going up is allowed.
    auto list = ListAll();
    // The results are ".", "..", D11 and the end. D11 is listed although it cannot be entered, and
    // ".." shows D09 on page 9.
    ASSERT_EQ(list.size(), 4u) << Names(list);
    EXPECT_EQ(list[1].start, 9);
    EXPECT_EQ(list[2].name, "D11 ");
    ASSERT_EQ(Change('.', {".."}), 1);
    EXPECT_EQ(CurrentPath().substr(0, 1), "9");
    // The checker reports the eleventh level as a finding, so this test looks for that message and
    // does not expect a clean report.
    const auto report = zumf_test::CheckImage(NestedImage().memory, 16, MEM_NVRAM);
    EXPECT_NE(report.Describe().find("deeper than 10 levels"), std::string::npos) << report.Describe();
}

INSTANTIATE_TEST_SUITE_P(Drivers, ListingTest, TRANSPORT_BOTH_DRIVERS, transport_test::DriverParamName);

// ---- Damaged images ------------------------------------------------------------------------

enum class Action { List, ChangeTo };

// One damaged image, the action run on it and the result that ends the action. The image comes
// from a function without captures and is built anew in each test. The page count must match the
// image, because it also selects the simulated device.
struct DamageCase {
    const char *name;
    int pages;
    Image (*build)();
    Action action;
    std::vector<std::string> path;  // for ChangeTo, absolute
    int16_t result;
};

// The root page is full and links to the given page, so a listing or a search for a name that is
// not there has to follow that link. All entries share page 15, which leaves the low pages free
// for the chain.
Image FullRootThen(uint8_t next) {
    Image image(16);
    image.Packet(0, DirectoryPage(LocalRoot({0x07}), {Entry("A1  ", 1, 15, 1), Entry("A2  ", 1, 15, 1), Entry("A3  ", 1, 15, 1)}, next));
    image.FilePage(15, "x");
    return image;
}
// Takes and returns the image by value so that calls can be nested:
// FullPage(FullPage(FullRootThen(1), 1, 2), 2, 1) builds the chain 0, 1, 2 and back to 1.
Image FullPage(Image image, int page, uint8_t next) {
    image.Packet(page, DirectoryPage({}, {Entry("B1  ", 1, 15, 1), Entry("B2  ", 1, 15, 1), Entry("B3  ", 1, 15, 1), Entry("B4  ", 1, 15, 1)}, next));
    return image;
}

// The search cases look for NONE, which no page holds, so the search must walk the chain into the
// damage. Pages 20 and 200 lie above page 15, the last of a 16-page device. A 64-page device needs
// 8 bitmap bytes, and BitmapFileTooShort has only 4 before the next-page byte. The last case asks
// for DIR2 inside DIR1 so that the damaged page 2 has to be read.
const DamageCase kDamageCases[] = {
    {"MarkerNotAA", 16, [] { Image i(16); i.Packet(0, {0xAB, 0x00, 0x80, 0x01, 0, 0, 0, 0}); return i; }, Action::List, {}, -3},
    {"SecondMarkerNotZero", 16, [] { Image i(16); i.Packet(0, {0xAA, 0x01, 0x80, 0x01, 0, 0, 0, 0}); return i; }, Action::List, {}, -3},
    {"RootShorterThanControlRecord", 16, [] { Image i(16); i.Packet(0, {0xAA, 0x00, 0x80}); return i; }, Action::List, {}, -3},
    {"RootEmptyPacket", 16, [] { Image i(16); i.Packet(0, {}); return i; }, Action::List, {}, -3},
    {"RootCrcWrong", 16, [] { Image i(16); i.Packet(0, {0xAA, 0x00, 0x80, 0x01, 0, 0, 0, 0}); i.Flip(0, 9); return i; }, Action::List, {}, -3},
    {"RootLengthAbove29", 16, [] { Image i(16); Bytes d(30, 0); d[0] = 0xAA; d[2] = 0x80; d[3] = 1; i.Packet(0, d); return i; }, Action::List, {}, -3},
    {"NoFileStructure", 16, [] { return Image(16); }, Action::List, {}, -3},
    {"ChainLoopsListing", 16, [] { return FullPage(FullPage(FullRootThen(1), 1, 2), 2, 1); }, Action::List, {}, -3},
    {"ChainLoopsSearch", 16, [] { return FullPage(FullPage(FullRootThen(1), 1, 2), 2, 1); }, Action::ChangeTo, {"NONE"}, -3},
    {"ChainLoopsOnOnePage", 16, [] { return FullPage(FullRootThen(1), 1, 1); }, Action::ChangeTo, {"NONE"}, -3},
    {"ChainAboveLastPageListing", 16, [] { return FullRootThen(20); }, Action::List, {}, -3},
    {"ChainAboveLastPageSearch", 16, [] { return FullRootThen(200); }, Action::ChangeTo, {"NONE"}, -3},
    {"BitmapFileTooShort", 64,
     [] { Image i(64); i.Packet(0, DirectoryPage(FileRoot(1, 1), {Entry("F1  ", 1, 2, 1)}, 0)); i.Packet(1, {0x07, 0, 0, 0, 0}); i.FilePage(2, "f"); return i; },
     Action::List, {}, -3},
    {"BitmapFileInTwoPagesOnSmallDevice", 64,
     [] { Image i(64); i.Packet(0, DirectoryPage(FileRoot(1, 2), {Entry("F1  ", 1, 3, 1)}, 0)); Bytes b(29, 0); b[0] = 0x0F; b[28] = 2; i.Packet(1, b); i.Packet(2, {0, 0, 0, 0, 0}); i.FilePage(3, "f"); return i; },
     Action::List, {}, -3},
    {"BitmapPageAboveLastPage", 64,
     [] { Image i(64); i.Packet(0, DirectoryPage(FileRoot(200, 1), {Entry("F1  ", 1, 3, 1)}, 0)); i.FilePage(3, "f"); return i; },
     Action::List, {}, -3},
    {"LocalBitmapOnLargeDevice", 64,
     [] { Image i(64); i.Packet(0, DirectoryPage(LocalRoot({0x03}), {Entry("F1  ", 1, 1, 1)}, 0)); i.FilePage(1, "f"); return i; },
     Action::List, {}, -3},
    {"SubdirectoryWithoutControlRecord", 16,
     [] { Image i(16); i.Packet(0, DirectoryPage(LocalRoot({0x07}), {Entry("DIR1", kDirectory, 2, 0)}, 0)); i.Packet(2, {0x12, 0x00, 'R', 'O', 'O', 'T', 0, 0}); return i; },
     Action::ChangeTo, {"DIR1", "DIR2"}, -3},
};

class DamagedImageTest : public ::testing::TestWithParam<std::tuple<Driver, DamageCase>>, public BusUser {
  protected:
    DamagedImageTest() : BusUser(std::get<0>(GetParam())) {}
};

// Runs the action to its last result. A damaged image may deliver valid entries before the damage
// is reached, so for a listing only the result that ends it is compared.
TEST_P(DamagedImageTest, EndsInItsResultCode) {
    const DamageCase &c = std::get<1>(GetParam());
    const Image image = c.build();
    Start({Device(c.pages == 64 ? kNvram64 : kNvram16, NextSerial(), image.memory)});

    int16_t last = 0;
    if (c.action == Action::List) {
        uint8_t e[ZUMF_FILE_ENTRY_SIZE] = {};
        last = QXFirstFile(bus.handle, bus.sb(), e);
        int calls = 1;
        for (; last > 0 && calls < kMaxCalls; ++calls) last = QXNextFile(bus.handle, bus.sb(), e);
        // A chain followed round and round would keep giving positive results until the bound, so
        // reaching it means the loop was not noticed.
        EXPECT_LT(calls, kMaxCalls) << "the listing did not end";
    } else {
        Bytes path = PathRecord('\\', c.path);
        last = QXChangeDirectory(bus.handle, bus.sb(), 0, path.data());
    }
    EXPECT_EQ(last, c.result);

    // The device is as it was, and the checker sees the damage too.
    EXPECT_EQ(bus.Memory(bus.Current()), image.memory);
    EXPECT_FALSE(zumf_test::CheckImage(image.memory, c.pages, MEM_NVRAM).ok());
}

// Runs each of the 17 damaged images with each driver.
INSTANTIATE_TEST_SUITE_P(Images, DamagedImageTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kDamageCases)),
                         transport_test::CaseParamName<DamageCase>);

}  // namespace
