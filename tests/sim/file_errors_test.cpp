// SPDX-License-Identifier: MIT
// The error codes of the file operations, each leaving a sound image, and damaged images, which
// end each operation with its code and nothing written.
#include "file_ops_fixture.h"

namespace {

using namespace file_ops;

// ---- Error codes ----------------------------------------------------------------------------------

struct ErrorCase {
    const char *name;
    // Runs the whole scenario on a fresh device and returns the code of its last step. Results of
    // the preparing steps are not checked, so a failure there shows only as a wrong final code.
    std::function<int16_t(Fs &)> call;
    int16_t expected;
};

// The device has 16 pages, 15 of them free, so TooLong asks for 15 * 28 + 1 = 421 bytes, one too
// many. Handles run from 0 to 3 and 4 is the first bad one. A free handle in range is reported as
// not in use by read, write and rename, but as a bad handle by close.
const ErrorCase kErrors[] = {
    {"FifthHandle",
     [](Fs &fs) {
         // Files that are created and never written keep their handles, so four of them use up all
         // there are.
         for (const char *n : {"A", "B", "C", "D"}) fs.Create(n, 1);
         return fs.Create("E", 1);
     },
     ZUMF_FS_NO_FILE_HANDLE},
    {"OpenOnFourHandles",
     [](Fs &fs) {
         fs.Write("A", 1, {1});
         // Opening the same file again does not share a handle. Each open takes one, and the fifth
         // finds none left.
         for (int i = 0; i < 4; ++i) fs.Open("A", 1);
         return fs.Open("A", 1);
     },
     ZUMF_FS_NO_FILE_HANDLE},
    {"CreatedOnAnotherHandle",
     [](Fs &fs) {
         fs.Create("A", 1);
         // The first A exists only on its handle and has no directory entry yet, so Create must
         // compare with open handles as well, without regard to case.
         return fs.Create("a", 1);
     },
     ZUMF_FS_EXISTS},
    {"AlreadyInDirectory",
     [](Fs &fs) {
         fs.Write("A", 1, {1});
         return fs.Create("A", 1);
     },
     ZUMF_FS_EXISTS},
    {"OpenMissing", [](Fs &fs) { return fs.Open("NONE", 1); }, ZUMF_FS_NOT_FOUND},
    {"DeleteMissing", [](Fs &fs) { return fs.Delete("NONE", 1); }, ZUMF_FS_NOT_FOUND},
    {"AttributeMissing", [](Fs &fs) { return fs.Attribute("NONE", 1, 1); }, ZUMF_FS_NOT_FOUND},
    {"NameWithStop", [](Fs &fs) { return fs.Create("A.B", 1); }, ZUMF_FS_BAD_NAME},
    {"NameWithStar", [](Fs &fs) { return fs.Open("A*", 1); }, ZUMF_FS_BAD_NAME},
    {"Extension103", [](Fs &fs) { return fs.Create("A", 103); }, ZUMF_FS_BAD_NAME},
    {"OpenExtension110", [](Fs &fs) { return fs.Open("A", 110); }, ZUMF_FS_BAD_NAME},
    {"DirectoryBadName", [](Fs &fs) { return fs.Directory(kMake, "A/B"); }, ZUMF_FS_BAD_NAME},
    {"CounterFileOnNvram", [](Fs &fs) { return fs.Create("A", 101); }, ZUMF_FS_DEVICE_UNUSABLE},
    {"ShaFileOnNvram", [](Fs &fs) { return fs.Open("A", 102); }, ZUMF_FS_DEVICE_UNUSABLE},
    {"AddFileOnNvram", [](Fs &fs) { return fs.Create("A", 100); }, ZUMF_FS_DEVICE_UNUSABLE},
    {"TooLong", [](Fs &fs) { return fs.Write("A", 1, Text(15 * 28 + 1)); }, ZUMF_FS_NO_SPACE},
    {"WriteTwice",
     [](Fs &fs) {
         const int16_t fh = fs.Create("A", 1);
         uint8_t b = 1;
         QXWriteFile(fs.h(), fs.sb(), fh, &b, 1);
         // The first write completes the file and releases the handle. A file is therefore written
         // by one call with all its data, never in parts.
         return QXWriteFile(fs.h(), fs.sb(), fh, &b, 1);
     },
     ZUMF_FS_HANDLE_NOT_IN_USE},
    {"WriteOpened",
     [](Fs &fs) {
         fs.Write("A", 1, {1});
         uint8_t b = 1;
         // The handle is valid and in use, but it came from Open, so the error concerns its mode
         // and not its number.
         return QXWriteFile(fs.h(), fs.sb(), fs.Open("A", 1), &b, 1);
     },
     ZUMF_FS_NOT_CREATED_FOR_WRITING},
    {"WriteHandle4", [](Fs &fs) { uint8_t b = 1; return QXWriteFile(fs.h(), fs.sb(), 4, &b, 1); },
     ZUMF_FS_BAD_FILE_HANDLE},
    {"ReadCreated",
     [](Fs &fs) {
         uint8_t buffer[64];
         return QXReadFile(fs.h(), fs.sb(), fs.Create("A", 1), buffer, 64);
     },
     ZUMF_FS_NOT_OPEN_FOR_READING},
    {"ReadFreeHandle", [](Fs &fs) { uint8_t buffer[64]; return QXReadFile(fs.h(), fs.sb(), 2, buffer, 64); },
     ZUMF_FS_HANDLE_NOT_IN_USE},
    {"ReadHandle4", [](Fs &fs) { uint8_t buffer[64]; return QXReadFile(fs.h(), fs.sb(), 4, buffer, 64); },
     ZUMF_FS_BAD_FILE_HANDLE},
    {"CloseFreeHandle", [](Fs &fs) { return QXCloseFile(fs.h(), fs.sb(), 0); }, ZUMF_FS_BAD_FILE_HANDLE},
    {"CloseNegative", [](Fs &fs) { return QXCloseFile(fs.h(), fs.sb(), -1); }, ZUMF_FS_BAD_FILE_HANDLE},
    {"ReadTooSmall",
     [](Fs &fs) {
         fs.Write("A", 1, Text(60));
         return fs.Read("A", 1, 59).first;
     },
     ZUMF_FS_BUFFER_TOO_SMALL},
    {"DeleteReadOnly",
     [](Fs &fs) {
         fs.Write("A", 1, {1});
         fs.Attribute("A", 1, 1);
         return fs.Delete("A", 1);
     },
     ZUMF_FS_READ_ONLY},
    {"HiddenFile",
     [](Fs &fs) {
         fs.Write("A", 1, {1});
         // Attribute value 2 is refused for a file, while 0 and 1 are accepted elsewhere in these
         // tests.
         return fs.Attribute("A", 1, 2);
     },
     ZUMF_FS_NOT_ALLOWED},
    {"ReadOnlyDirectory",
     [](Fs &fs) {
         fs.Directory(kMake, "D");
         return fs.Attribute("D", kDirectory, 1);
     },
     ZUMF_FS_NOT_ALLOWED},
    {"DirectoryOperation2", [](Fs &fs) { return fs.Directory(2, "D"); }, ZUMF_FS_NOT_ALLOWED},
    {"RemoveNotEmpty",
     [](Fs &fs) {
         fs.Directory(kMake, "D");
         fs.Cd('\\', {"D"});
         fs.Write("F", 1, {1});
         // Back to the root first, because the name D is looked up from the current directory.
         fs.Cd('\\', {});
         return fs.Directory(kRemove, "D");
     },
     ZUMF_FS_DIR_NOT_EMPTY},
    {"RenameCreated",
     [](Fs &fs) {
         Bytes to = EntryFor("B", 1);
         // A created file has no directory entry before it is written, so there is nothing to
         // rename and the code is the one for a missing file.
         return QXReNameFile(fs.h(), fs.sb(), fs.Create("A", 1), to.data());
     },
     ZUMF_FS_NOT_FOUND},
    {"RenameFreeHandle", [](Fs &fs) { Bytes to = EntryFor("B", 1); return QXReNameFile(fs.h(), fs.sb(), 1, to.data()); },
     ZUMF_FS_HANDLE_NOT_IN_USE},
    {"RenameToAddFile",
     [](Fs &fs) {
         fs.Write("A", 1, {1});
         // As the target of a rename, extension 100 is a bad name, whereas creating a file with it
         // on this device gives ZUMF_FS_DEVICE_UNUSABLE.
         Bytes to = EntryFor("B", 100);
         return QXReNameFile(fs.h(), fs.sb(), fs.Open("A", 1), to.data());
     },
     ZUMF_FS_BAD_NAME},
    {"ChangeIntoFile",
     [](Fs &fs) {
         fs.Write("A", 1, {1});
         return fs.Cd('\\', {"A"});
     },
     ZUMF_FS_CHDIR_FAILED},
};
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class FileErrorCodeTest : public ::testing::TestWithParam<std::tuple<Driver, ErrorCase>> {};

TEST_P(FileErrorCodeTest, ReturnsItsCodeAndLeavesASoundImage) {
    const ErrorCase &c = std::get<1>(GetParam());
    Fs fs(std::get<0>(GetParam()), 0x06);
    ASSERT_READY(fs);
    EXPECT_EQ(c.call(fs), c.expected);
    // The image must also be sound after scenarios that leave created files unwritten: they may
    // not leave marked pages or entries behind.
    const ImageReport report = fs.Image();
    EXPECT_TRUE(report.ok()) << report.Describe();
}

INSTANTIATE_TEST_SUITE_P(Codes, FileErrorCodeTest, ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kErrors)),
                         transport_test::CaseParamName<ErrorCase>);



using fs_image::Entry;
using fs_image::LocalRoot;

struct DamageCase {
    const char *name;
    std::function<fs_image::Image()> image;  // a 16-page NVRAM image
    std::function<int16_t(Fs &)> call;
    int16_t expected;
};

// Builds an image whose directory is page 0 alone, with a continuation byte of 0. The bitmap has
// one bit per page from the lowest upwards, so 0x07 marks pages 0, 1 and 2 as used.
fs_image::Image RootWith(const std::vector<Bytes> &entries, Bytes bitmap) {
    fs_image::Image img(16);
    img.Packet(0, fs_image::DirectoryPage(LocalRoot(std::move(bitmap)), entries, 0));
    return img;
}

const DamageCase kDamage[] = {
    {"ChainLoopRead",
     [] {
         // The entry promises two pages from page 1, but page 1 leads to 2 and page 2 back to 1.
         // No link is ever 0, so a reader that waited for the end of the chain would not stop.
         return RootWith({Entry("LOOP", 1, 1, 2)}, {0x07})
             .FilePage(1, std::string(28, 'a'), 2)
             .FilePage(2, std::string(28, 'b'), 1);
     },
     [](Fs &fs) { return fs.Read("LOOP", 1).first; }, ZUMF_FS_DAMAGED},
    {"ChainLoopDelete",
     [] {
         // Deleting has to follow the same chain to free its pages. It must find the loop before
         // it changes the bitmap or the directory.
         return RootWith({Entry("LOOP", 1, 1, 2)}, {0x07})
             .FilePage(1, std::string(28, 'a'), 2)
             .FilePage(2, std::string(28, 'b'), 1);
     },
     [](Fs &fs) { return fs.Delete("LOOP", 1); }, ZUMF_FS_DAMAGED},
    {"EmptyPageLoop",
     [] { return RootWith({Entry("LOOP", 1, 1, 1)}, {0x03}).FilePage(1, "", 1); },
     [](Fs &fs) { return fs.Read("LOOP", 1, -1).first; }, ZUMF_FS_DAMAGED},
    {"ChainAboveLastPage",
     [] { return RootWith({Entry("FAR ", 1, 1, 2)}, {0x03}).FilePage(1, std::string(28, 'a'), 200); },
     [](Fs &fs) { return fs.Read("FAR", 1).first; }, ZUMF_FS_DAMAGED},
    {"StartAboveLastPage",
     [] { return RootWith({Entry("FAR ", 1, 40, 1)}, {0x01}); },
     [](Fs &fs) { return fs.Read("FAR", 1).first; }, ZUMF_FS_DAMAGED},
    {"BadPageCrc",
     [] { return RootWith({Entry("BAD ", 1, 1, 1)}, {0x03}).FilePage(1, "abc").Flip(1, 2); },
     [](Fs &fs) { return fs.Read("BAD", 1).first; }, ZUMF_FS_DAMAGED},
    {"DirectoryPageOfOddLength",
     [] {
         fs_image::Image img(16);
         Bytes root = fs_image::DirectoryPage(LocalRoot({0x01}), {Entry("A   ", 1, 1, 1)}, 0);
         // With one 7-byte entry and the three extra bytes, the entry area is 10 bytes long and
         // cannot be split into whole entries. They go in before the last byte so that the
         // continuation byte stays in its place.
         root.insert(root.end() - 1, {1, 2, 3});  // three stray bytes before the continuation byte
         return img.Packet(0, root).FilePage(1, "x");
     },
     [](Fs &fs) { return fs.Write("NEW", 1, {1}); }, ZUMF_FS_DAMAGED},
    {"NoControlRecord",
     [] {
         fs_image::Image img(16);
         // The page is stored as a proper packet, so it is its contents that must be rejected: it
         // begins with 0x55, where the directory pages in these tests begin with 0xAA.
         return img.Packet(0, {0x55, 0x00, 0x80, 0x01, 0, 0, 0, 0});
     },
     [](Fs &fs) { return fs.Write("NEW", 1, {1}); }, ZUMF_FS_DAMAGED},
};
void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

class FileDamageTest : public ::testing::TestWithParam<std::tuple<Driver, DamageCase>> {};

TEST_P(FileDamageTest, EndsWithItsCodeAndWritesNothing) {
    const DamageCase &c = std::get<1>(GetParam());
    // A copy of the built memory serves both as the device's contents and as the reference for the
    // comparison at the end.
    const Bytes before = c.image().memory;
    Fs fs(std::get<0>(GetParam()), 0x06, false, before);
    // Only the start is asserted here, not ASSERT_READY as in the other tests, because the device
    // holds the damaged image and not a fresh file system.
    ASSERT_TRUE(fs.started);
    EXPECT_EQ(c.call(fs), c.expected);
    // The whole memory is compared, so a write that was begun before the damage was found fails
    // the test even when the returned code is right.
    EXPECT_EQ(fs.Memory(), before);
}

INSTANTIATE_TEST_SUITE_P(Images, FileDamageTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kDamage)),
                         transport_test::CaseParamName<DamageCase>);

}  // namespace
