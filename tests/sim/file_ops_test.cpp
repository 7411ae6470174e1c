// File operations through the exported interface on the simulated bus: open, read, close,
// create, write, delete, attribute, rename, directory make and remove, directory change, the
// single-page files of counter and SHA devices, the error codes, and damaged images. Contents are
// checked in the simulator's memory with the image checker.
#include <functional>
#include <string>
#include <vector>

#include "fs_image.h"
#include "image_checker.h"

namespace {

using transport_test::Bytes;
using transport_test::Device;
using transport_test::DeviceSpec;
using transport_test::Driver;
using transport_test::kPageSize;
using zumf_test::ImageReport;
using zumf_test::SimBus;

// What a test needs to know about a device family: InfoFor fills it in, Image() passes pages and
// memory_type to the image checker, and SinglePageFileTest sizes its counter array by pages.
struct FamilyInfo {
    uint8_t family;
    int pages;
    int memory_type;
};
// Searched from the top by InfoFor. A family used by a test needs a row here, because the page
// count given to the image checker comes from this table and not from the device.
constexpr FamilyInfo kFamilies[] = {
    {0x08, 4, MEM_NVRAM},          {0x06, 16, MEM_NVRAM}, {0x0A, 64, MEM_NVRAM}, {0x0C, 256, MEM_NVRAM},
    {0x1C, 4, MEM_NVRAM_COUNTER},  {0x1D, 16, MEM_NVRAM_COUNTER},           {0x18, 16, MEM_SHA},
    {0x14, 1, MEM_EEPROM_OTP},     {0x23, 16, MEM_EEPROM},
};
FamilyInfo InfoFor(uint8_t family) {
    for (const FamilyInfo &f : kFamilies)
        if (f.family == family) return f;
    // An unlisted family is not an error here. It comes back with 0 pages and memory type 0, and
    // Fs would hand those values on to the image checker.
    return {family, 0, 0};
}

// Extension that marks an entry as a directory. Tests put it in a FileEntry to show how the file
// calls treat a directory, as when QXDeleteFile answers ZUMF_FS_BAD_NAME.
constexpr uint8_t kDirectory = 127;
// Operation codes for QXDirectoryMR. Directory() passes its operation on unchecked, so the
// DirectoryOperation2 case can send 2 and expect ZUMF_FS_NOT_ALLOWED.
constexpr int16_t kMake = 0, kRemove = 1;

// A FileEntry for a name (padded with spaces to 4 characters) and an extension.
Bytes EntryFor(const std::string &name, uint8_t extension) {
    Bytes e(ZUMF_FILE_ENTRY_SIZE, 0);
    std::string n = name;
    // resize pads and also cuts: "A" becomes "A   " and "ABCDE" would become "ABCD". The copy
    // below therefore writes exactly the 4 name bytes and cannot run into the extension.
    n.resize(4, ' ');
    std::copy(n.begin(), n.end(), e.begin());
    // The other bytes stay zero going in. QXCreateFile fills some of them, such as the start page,
    // and Create can hand the result back through entry_out.
    e[ZUMF_FILE_ENTRY_EXTENSION] = extension;
    return e;
}
// The same padding as in EntryFor, for calls that take a bare name without an extension: directory
// operations, path components and expected directory bytes.
Bytes Name4(const std::string &name) {
    std::string n = name;
    n.resize(4, ' ');
    return Bytes(n.begin(), n.end());
}

// Tests write Text(n) and later compare with a second Text(n), so the content must depend on
// nothing but the length and the salt.
Bytes Text(size_t n, uint8_t salt = 0) { return transport_test::Pattern(n, salt); }

// One device on a bus of one simulator build, selected, and formatted unless asked otherwise.
class Fs {
  public:
    // Builds the device, puts it on the bus, saves, and then starts and selects, in that order. A
    // constructor cannot use the ASSERT macros, so the outcome goes into started and formatted,
    // which the test has to check before using the object.
    Fs(Driver driver, uint8_t family, bool format = true, Bytes memory = {}, nlohmann::json extra = {})
        : bus(driver), info(InfoFor(family)) {
        // The counter sits above the low byte, where the family is added, so devices made in one
        // process differ. For family 0x06 the first object gives 0x600106 and the second 0x600206.
        device = Device(family, 0x600000 + family + (static_cast<uint64_t>(++serial_) << 8), std::move(memory));
        // The default argument is a null json value, which leaves the device's own extra
        // untouched. A test that passes an object, such as the write counters, replaces it.
        if (!extra.is_null()) device.extra = extra;
        bus.Add(device);
        bus.Save();
        // Select runs only after a start that returned more than 0, and it must itself return 1.
        started = bus.Start() > 0 && bus.Select(device.rom) == 1;
        // formatted stays false when no format was asked for, so ASSERT_READY suits only objects
        // built with format left on. FileDamageTest checks started alone.
        if (started && format) formatted = QXFormat(h(), sb()) == 1;
    }

    int32_t h() const { return bus.handle; }
    uint8_t *sb() { return bus.sb(); }

    // Returns the file handle, or a negative error code. The handle stays taken until a successful
    // write or a close, and four taken handles make the next Create fail, as the FifthHandle case
    // shows.
    int16_t Create(const std::string &name, uint8_t ext, int16_t *space = nullptr, Bytes *entry_out = nullptr) {
        Bytes e = EntryFor(name, ext);
        int16_t ignored = 0;
        const int16_t r = QXCreateFile(h(), sb(), space ? space : &ignored, e.data());
        // Copied after the call, so the caller sees what the library wrote into the entry: the
        // start page and, for single-page files, the further bytes from offset 8.
        if (entry_out) *entry_out = e;
        return r;
    }
    // Create and write in one step. The result is the number of bytes written or the error code of
    // whichever step failed. The size goes through int16_t, so data must not exceed 32767 bytes.
    int16_t Write(const std::string &name, uint8_t ext, Bytes data) {
        const int16_t fh = Create(name, ext);
        if (fh < 0) return fh;
        const int16_t r = QXWriteFile(h(), sb(), fh, data.data(), static_cast<int16_t>(data.size()));
        // A successful write gives the handle back by itself, as the WriteTwice case shows. After
        // a failure it is closed here, so that a test expecting an error does not use up one of
        // the four handles.
        if (r < 0) QXCloseFile(h(), sb(), fh);
        return r;
    }
    int16_t Open(const std::string &name, uint8_t ext) {
        Bytes e = EntryFor(name, ext);
        return QXOpenFile(h(), sb(), e.data());
    }
    // Opens, reads with the given capacity and closes; the result and the bytes delivered.
    std::pair<int16_t, Bytes> Read(const std::string &name, uint8_t ext, int capacity = 8000) {
        const int16_t fh = Open(name, ext);
        if (fh < 0) return {fh, {}};
        // The buffer is 64 bytes longer than the stated capacity and filled with 0xEE. A negative
        // capacity is clamped for the allocation only; the library still receives it, which the
        // EmptyPageLoop case relies on with -1.
        Bytes buffer(static_cast<size_t>(capacity > 0 ? capacity : 0) + 64, 0xEE);
        const int16_t r = QXReadFile(h(), sb(), fh, buffer.data(), static_cast<int16_t>(capacity));
        // Closed whatever the read returned, because a failed read leaves the handle open:
        // SinglePageFileTest reads again on the same handle after ZUMF_FS_BUFFER_TOO_SMALL.
        QXCloseFile(h(), sb(), fh);
        // Cuts the buffer to the reported length, or to nothing on an error. The 8 further bytes
        // of a single-page file are not part of that length, so they are dropped here and
        // SinglePageFileTest calls QXReadFile directly.
        buffer.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return {r, buffer};
    }
    int16_t Delete(const std::string &name, uint8_t ext) {
        Bytes e = EntryFor(name, ext);
        return QXDeleteFile(h(), sb(), e.data());
    }
    // Attribute 1 makes a file read-only and 0 clears that again. Other values are passed through,
    // so the HiddenFile case can send 2 and see it refused.
    int16_t Attribute(const std::string &name, uint8_t ext, int16_t attribute) {
        Bytes e = EntryFor(name, ext);
        return QXAttribute(h(), sb(), attribute, e.data());
    }
    int16_t Directory(int16_t operation, const std::string &name) {
        Bytes n = Name4(name);
        return QXDirectoryMR(h(), sb(), operation, n.data());
    }
    // Changes directory: reference '\\' from the root, '.' from the current directory.
    int16_t Cd(uint8_t reference, const std::vector<std::string> &names) {
        // The path block holds a count, a reference character and the names, 4 bytes each.
        // Cd('\\', {"SUB"}) gives count 1 and "SUB "; an empty list with '\\' leads to the root
        // itself.
        Bytes p(ZUMF_DIRECTORY_PATH_SIZE, 0);
        p[ZUMF_DIRECTORY_PATH_COUNT] = static_cast<uint8_t>(names.size());
        p[ZUMF_DIRECTORY_PATH_REFERENCE] = reference;
        for (size_t i = 0; i < names.size(); ++i) {
            const Bytes n = Name4(names[i]);
            // Name i starts 4 * i bytes after the first, so the second lies at offset 4. The list
            // must be short enough for ZUMF_DIRECTORY_PATH_SIZE.
            std::copy(n.begin(), n.end(), p.begin() + ZUMF_DIRECTORY_PATH_NAMES + 4 * static_cast<long>(i));
        }
        return QXChangeDirectory(h(), sb(), 0, p.data());
    }
    // Names of the current directory's listing, "." and ".." included.
    std::vector<std::string> List() {
        std::vector<std::string> names;
        uint8_t e[ZUMF_FILE_ENTRY_SIZE] = {};
        // The same entry buffer is passed from call to call. The loop ends on 0 and on an error
        // code alike, so an error looks like the end of the list. The limit of 300 names stops a
        // listing that would go round for ever.
        for (int16_t r = QXFirstFile(h(), sb(), e); r > 0 && names.size() < 300; r = QXNextFile(h(), sb(), e))
            names.emplace_back(reinterpret_cast<const char *>(e), 4);
        return names;
    }

    Bytes Memory() const { return bus.Memory(device.rom); }
    // Judges the raw memory of the simulated device instead of asking the library to read it back,
    // so a mistake made the same way in writing and reading still shows.
    ImageReport Image() const { return zumf_test::CheckDevice(bus, device.rom, info.pages, info.memory_type); }
    // Packet data stored on a page, read from the simulator's memory.
    Bytes PacketOn(int page) const {
        // A page begins with its length byte and the packet data follow it. Page 2, for example,
        // has its length at 2 * kPageSize and its data from the byte after that.
        const Bytes m = Memory();
        const size_t at = static_cast<size_t>(page) * kPageSize;
        const size_t length = m[at];
        // A packet holds at most 29 bytes here: 28 of content and the continuation byte. A larger
        // length byte means the page holds no packet, and the result is empty.
        if (length > 29) return {};
        return Bytes(m.begin() + static_cast<long>(at) + 1, m.begin() + static_cast<long>(at + 1 + length));
    }

    SimBus bus;
    FamilyInfo info;
    DeviceSpec device;
    bool started = false;
    bool formatted = false;

  private:
    // Shared by all Fs objects of the process and raised before use, so the first device gets 1.
    static inline int serial_ = 0;
};

// Expands to two statements, so it needs braces under an if. A failed ASSERT returns from the
// enclosing function, which must therefore return void; use it directly in the test body.
#define ASSERT_READY(fs)                  \
    ASSERT_TRUE((fs).started);            \
    ASSERT_TRUE((fs).formatted)

// Tests give the name without padding, although ImageFile.name holds it padded, as in "A   ". The
// result is null when there is no such file, so check it before dereferencing.
const zumf_test::ImageFile *FileIn(const zumf_test::ImageDirectory &d, const std::string &name, int ext) {
    return zumf_test::FindFile(d, name, ext);
}

// Parameterised by the simulator build alone. It keeps no state: each test builds its own Fs, so
// nothing stored on one device reaches another test.
class FileOpsTest : public ::testing::TestWithParam<Driver> {};

// ---- Write and read back -------------------------------------------------------------------------

struct LengthCase {
    // Goes into the GoogleTest name, so keep it unique within the table and made of letters and
    // digits.
    const char *name;
    int length;
    std::vector<int> pages;  // the chain the write allocates on a fresh 16-page device
};
// A data page holds 28 bytes, so 28 fit in one page, 29 need two, 60 = 28 + 28 + 4 need three and
// 100 = 3 * 28 + 16 need four. An empty file still takes a page. Chains start at page 1 because
// page 0 is the root directory.
const LengthCase kLengths[] = {
    {"Empty", 0, {1}},          {"OneByte", 1, {1}},     {"OnePageFull", 28, {1}},
    {"TwoPages", 29, {1, 2}},   {"Sixty", 60, {1, 2, 3}}, {"FourPages", 100, {1, 2, 3, 4}},
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LengthCase. Failures then show the case name instead of raw bytes.
void PrintTo(const LengthCase &c, std::ostream *os) { *os << c.name; }

class FileWriteReadTest : public ::testing::TestWithParam<std::tuple<Driver, LengthCase>> {};

// Checks the write in the device memory first and only then reads through the library, so a
// failure shows which of the two directions is wrong.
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
    // The page count kept in the directory entry must agree with the length of the chain that was
    // actually followed.
    EXPECT_EQ(file->entry_pages, static_cast<int>(c.pages.size()));
    EXPECT_FALSE(file->attribute);

    // The lower-case name must find the file stored as "DATA", and a capacity of exactly the file
    // length must be enough.
    const auto [read, bytes] = fs.Read("data", 7, c.length);
    EXPECT_EQ(read, c.length);
    EXPECT_EQ(bytes, data);
    // Length 0 is left out because one byte less would be a capacity of -1, which is not a case of
    // a buffer one byte too small.
    if (c.length > 0) {
        EXPECT_EQ(fs.Read("DATA", 7, c.length - 1).first, ZUMF_FS_BUFFER_TOO_SMALL);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FileWriteReadTest, ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kLengths)),
                         transport_test::CaseParamName<LengthCase>);

TEST_P(FileOpsTest, CreateReportsTheSpaceAWriteMayUse) {
    Fs fs(GetParam(), 0x08);  // 4 pages: 3 free after the format
    ASSERT_READY(fs);
    // No step expects -1, so a Create that leaves the space unset fails at the first step.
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
    // The steps build on each other. With 3 free pages the space is (3 - 1) * 28 = 56, with 2 it
    // is 28, and with 1 it is still 28. The 29-byte write of C fails and must leave that page free
    // for the second C. D finds none: Create still gives a handle, but even a write of 0 bytes
    // needs a page.
    for (const Step &s : steps) {
        const int16_t fh = fs.Create(s.name, 1, &space);
        ASSERT_GE(fh, 0) << s.name;
        EXPECT_EQ(space, s.expected_space) << s.name;
        Bytes data = Text(static_cast<size_t>(s.length));
        EXPECT_EQ(QXWriteFile(fs.h(), fs.sb(), fh, data.data(), static_cast<int16_t>(s.length)),
                  s.expected_write)
            << s.name;
        // Needed after a failed write: while the handle holds C, creating C again would give
        // ZUMF_FS_EXISTS. After a successful write the handle is already free, so the result is
        // not checked.
        QXCloseFile(fs.h(), fs.sb(), fh);
    }
    const ImageReport report = fs.Image();
    EXPECT_TRUE(report.ok()) << report.Describe();
    EXPECT_EQ(report.root.files.size(), 3u) << report.Describe();
}

TEST_P(FileOpsTest, FullDirectoryPageTakesANewPageThatCostsSpace) {
    Fs fs(GetParam(), 0x06);
    ASSERT_READY(fs);
    // Three one-page files fill the root page: 7 bytes of ControlRecord, 3 entries of 7 bytes and
    // the continuation byte make 29. The next file needs a second directory page.
    for (const char *name : {"A", "B", "C"}) ASSERT_EQ(fs.Write(name, 1, {1}), 1);  // pages 1-3
    ASSERT_EQ(fs.PacketOn(0).size(), 29u);  // ControlRecord, three entries, continuation byte

    // 12 free pages, one of them for the new directory page: 11 pages of data fit, no byte more.
    EXPECT_EQ(fs.Write("BIG", 2, Text(11 * 28 + 1)), ZUMF_FS_NO_SPACE);
    // 16 pages less the root and the three files leave 12. One becomes the directory page, so 11 *
    // 28 = 308 bytes fit and the 309 tried above do not. That refused write must not have used any
    // page.
    ASSERT_EQ(fs.Write("BIG", 2, Text(11 * 28)), 11 * 28);

    const ImageReport report = fs.Image();
    ASSERT_TRUE(report.ok()) << report.Describe();
    const std::vector<int> expected_chain = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const zumf_test::ImageFile *big = FileIn(report.root, "BIG", 2);
    ASSERT_NE(big, nullptr) << report.Describe();
    EXPECT_EQ(big->pages, expected_chain);
    // The data take the lowest free pages, 4 to 14, and the new directory page takes the one left
    // over, 15. The root's continuation byte then points to it.
    EXPECT_EQ(report.root.pages, (std::vector<int>{0, 15}));
    EXPECT_EQ(fs.PacketOn(0).back(), 15);
    Bytes new_page = Name4("BIG");
    // The entry after its name: extension 2, start page 4, 11 pages. The final 0 is the
    // continuation byte of the last directory page.
    new_page.insert(new_page.end(), {2, 4, 11, 0});
    EXPECT_EQ(fs.PacketOn(15), new_page);
    for (int p = 0; p < 16; ++p) EXPECT_TRUE(report.PageMarked(p)) << p;
    EXPECT_EQ(fs.Read("BIG", 2).second, Text(11 * 28));
}

// ---- Delete, attribute, rename ---------------------------------------------------------------------

TEST_P(FileOpsTest, DeleteKeepsTheOtherEntriesInOrderAndFreesThePages) {
    Fs fs(GetParam(), 0x06);
    ASSERT_READY(fs);
    ASSERT_EQ(fs.Write("A", 1, Text(10)), 10);
    // 40 bytes take two pages, so A lies on page 1, B on 2 and 3, and C on 4. Deleting B leaves a
    // gap in the middle.
    ASSERT_EQ(fs.Write("B", 1, Text(40)), 40);
    ASSERT_EQ(fs.Write("C", 1, Text(5)), 5);

    ASSERT_EQ(fs.Delete("b", 1), 1);
    ImageReport report = fs.Image();
    ASSERT_TRUE(report.ok()) << report.Describe();  // B's pages 2 and 3 are no longer marked
    ASSERT_EQ(report.root.files.size(), 2u);
    EXPECT_EQ(report.root.files[0].name, "A   ");
    EXPECT_EQ(report.root.files[1].name, "C   ");
    // 7 bytes of ControlRecord, two entries of 7 bytes and the continuation byte: the entry of C
    // has moved up into the place of B.
    EXPECT_EQ(fs.PacketOn(0).size(), 22u);
    EXPECT_EQ(fs.PacketOn(0).back(), 0);
    EXPECT_EQ(fs.Read("B", 1).first, ZUMF_FS_NOT_FOUND);
    EXPECT_EQ(fs.Read("C", 1).second, Text(5));

    // The freed pages are the lowest free ones again.
    ASSERT_EQ(fs.Write("D", 1, Text(30)), 30);
    report = fs.Image();
    ASSERT_NE(FileIn(report.root, "D", 1), nullptr);
    // 30 bytes need two pages and go into the gap left by B, below the page of C.
    EXPECT_EQ(FileIn(report.root, "D", 1)->pages, (std::vector<int>{2, 3}));
}

TEST_P(FileOpsTest, DeletingTheOnlyEntryOfALaterPageUnlinksIt) {
    Fs fs(GetParam(), 0x06);
    ASSERT_READY(fs);
    // A, B and C fill the root page. D puts its data on page 4 and its entry on a new directory
    // page, 5.
    for (const char *name : {"A", "B", "C", "D"}) ASSERT_EQ(fs.Write(name, 1, {7}), 1);
    ImageReport report = fs.Image();
    ASSERT_EQ(report.root.pages, (std::vector<int>{0, 5})) << report.Describe();

    ASSERT_EQ(fs.Delete("D", 1), 1);
    report = fs.Image();
    ASSERT_TRUE(report.ok()) << report.Describe();  // pages 4 and 5 free again
    EXPECT_EQ(report.root.pages, (std::vector<int>{0}));
    // The root is the last directory page again, so its continuation byte must be back to 0 and
    // not still name page 5.
    EXPECT_EQ(fs.PacketOn(0).back(), 0);
    EXPECT_EQ(report.root.files.size(), 3u);
}

TEST_P(FileOpsTest, AttributeProtectsAFileUntilCleared) {
    Fs fs(GetParam(), 0x06);
    ASSERT_READY(fs);
    ASSERT_EQ(fs.Write("KEEP", 3, Text(3)), 3);

    ASSERT_EQ(fs.Attribute("keep", 3, 1), 1);
    ImageReport report = fs.Image();
    ASSERT_NE(FileIn(report.root, "KEEP", 3), nullptr);
    EXPECT_TRUE(FileIn(report.root, "KEEP", 3)->attribute);

    // The same attribute again writes nothing.
    const Bytes before = fs.Memory();
    // Cleared just before the repeated call, so that the trace holds that call's traffic and not
    // the write of the first one.
    fs.bus.ClearTrace();
    EXPECT_EQ(fs.Attribute("KEEP", 3, 1), 1);
    EXPECT_EQ(transport_test::FindWritten(fs.bus.Trace(), 0x0F), -1);
    EXPECT_EQ(fs.Memory(), before);

    EXPECT_EQ(fs.Delete("KEEP", 3), ZUMF_FS_READ_ONLY);
    EXPECT_EQ(fs.Read("KEEP", 3).second, Text(3));  // a read-only file still reads
    // The read-only attribute blocks deletion but not its own removal, so clearing it is the way
    // to delete the file.
    ASSERT_EQ(fs.Attribute("KEEP", 3, 0), 1);
    EXPECT_EQ(fs.Delete("KEEP", 3), 1);
    report = fs.Image();
    EXPECT_TRUE(report.ok() && report.root.files.empty()) << report.Describe();
}

TEST_P(FileOpsTest, RenameChangesTheEntryAndClosesTheHandle) {
    Fs fs(GetParam(), 0x06);
    ASSERT_READY(fs);
    ASSERT_EQ(fs.Write("OLD", 4, Text(33)), 33);
    ASSERT_EQ(fs.Write("TAKN", 9, Text(2)), 2);
    // Made read-only before the rename, to show that the attribute does not prevent a rename and
    // is carried over to the new name.
    ASSERT_EQ(fs.Attribute("OLD", 4, 1), 1);

    int16_t fh = fs.Open("OLD", 4);
    ASSERT_GE(fh, 0);
    Bytes to = EntryFor("new", 5);
    ASSERT_EQ(QXReNameFile(fs.h(), fs.sb(), fh, to.data()), 1);
    // The rename has already given the handle back, so a close now finds nothing to close. The
    // failed rename further down must do the same.
    EXPECT_EQ(QXCloseFile(fs.h(), fs.sb(), fh), ZUMF_FS_BAD_FILE_HANDLE);

    const ImageReport report = fs.Image();
    ASSERT_TRUE(report.ok()) << report.Describe();
    EXPECT_EQ(FileIn(report.root, "OLD", 4), nullptr);
    const zumf_test::ImageFile *renamed = FileIn(report.root, "NEW", 5);
    ASSERT_NE(renamed, nullptr) << report.Describe();
    EXPECT_EQ(renamed->contents, Text(33));
    EXPECT_TRUE(renamed->attribute);  // still read-only
    EXPECT_EQ(fs.Delete("NEW", 5), ZUMF_FS_READ_ONLY);

    // Renaming onto an existing name fails and gives the handle back.
    fh = fs.Open("NEW", 5);
    ASSERT_GE(fh, 0);
    Bytes taken = EntryFor("TAKN", 9);
    EXPECT_EQ(QXReNameFile(fs.h(), fs.sb(), fh, taken.data()), ZUMF_FS_EXISTS);
    EXPECT_EQ(QXCloseFile(fs.h(), fs.sb(), fh), ZUMF_FS_BAD_FILE_HANDLE);
}

// ---- Directories --------------------------------------------------------------------------------

TEST_P(FileOpsTest, DirectoriesAreMadeEnteredAndRemoved) {
    Fs fs(GetParam(), 0x06);
    ASSERT_READY(fs);
    ASSERT_EQ(fs.Write("TOP", 1, Text(4)), 4);  // page 1
    ASSERT_EQ(fs.Directory(kMake, "sub"), 1);    // page 2
    EXPECT_EQ(fs.Directory(kMake, "SUB"), ZUMF_FS_EXISTS);
    // This file takes page 3, which is why DEEP lands on page 4 below.
    EXPECT_EQ(fs.Write("SUB", 1, Text(1)), 1);  // a file may share a directory's name

    // An empty directory is one page with just its control record. After the first two bytes come
    // the parent's name and first page, here "ROOT" and 0, and then the continuation byte.
    EXPECT_EQ(fs.PacketOn(2), (Bytes{0xAA, 0x00, 'R', 'O', 'O', 'T', 0x00, 0x00}));
    ImageReport report = fs.Image();
    ASSERT_TRUE(report.ok()) << report.Describe();
    const zumf_test::ImageDirectory *sub = zumf_test::FindDirectory(report.root, "SUB");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->first_page, 2);
    EXPECT_EQ(sub->entry_pages, 0);

    ASSERT_EQ(fs.Cd('\\', {"SUB"}), 1);
    ASSERT_EQ(fs.Directory(kMake, "DEEP"), 1);  // page 4
    // The same layout one level down: the parent is "SUB " and its first page is 2.
    EXPECT_EQ(fs.PacketOn(4), (Bytes{0xAA, 0x00, 'S', 'U', 'B', ' ', 0x02, 0x00}));
    ASSERT_EQ(fs.Write("IN", 2, Text(50)), 50);
    // Below the root the listing begins with "." and "..", followed by the entries in the order
    // they were made.
    EXPECT_EQ(fs.List(), (std::vector<std::string>{".   ", "..  ", "DEEP", "IN  "}));
    EXPECT_EQ(fs.Read("IN", 2).second, Text(50));
    EXPECT_EQ(fs.Read("TOP", 1).first, ZUMF_FS_NOT_FOUND);  // not in this directory

    ASSERT_EQ(fs.Cd('\\', {}), 1);
    EXPECT_EQ(fs.Directory(kRemove, "SUB"), ZUMF_FS_DIR_NOT_EMPTY);
    Bytes as_file = EntryFor("SUB", kDirectory);
    EXPECT_EQ(QXDeleteFile(fs.h(), fs.sb(), as_file.data()), ZUMF_FS_BAD_NAME);

    // A removal looks in the current directory, so the test goes into SUB to empty it and comes
    // back up with ".." to remove it.
    ASSERT_EQ(fs.Cd('.', {"SUB"}), 1);
    ASSERT_EQ(fs.Delete("IN", 2), 1);
    ASSERT_EQ(fs.Directory(kRemove, "DEEP"), 1);
    ASSERT_EQ(fs.Cd('.', {".."}), 1);
    EXPECT_EQ(fs.Directory(kRemove, "NONE"), ZUMF_FS_NOT_FOUND);
    ASSERT_EQ(fs.Directory(kRemove, "SUB"), 1);

    report = fs.Image();
    ASSERT_TRUE(report.ok()) << report.Describe();
    EXPECT_TRUE(report.root.directories.empty());
    // TOP and the file SUB remain: removing the directory SUB must not touch the file of the same
    // name.
    EXPECT_EQ(report.root.files.size(), 2u);
}

TEST_P(FileOpsTest, DirectoriesNestTenLevelsDeep) {
    Fs fs(GetParam(), 0x06);
    ASSERT_READY(fs);
    for (int level = 1; level <= 10; ++level) {
        const std::string name = "L" + std::to_string(level);
        ASSERT_EQ(fs.Directory(kMake, name), 1) << level;
        ASSERT_EQ(fs.Cd('.', {name}), 1) << level;
    }
    // The root, ten directories and later LEAF use 12 of the 16 pages, so it is the depth and not
    // the space that stops the eleventh level.
    EXPECT_EQ(fs.Directory(kMake, "L11"), ZUMF_FS_DEPTH_LIMIT);
    ASSERT_EQ(fs.Write("LEAF", 1, Text(3)), 3);
    EXPECT_EQ(fs.Read("LEAF", 1).second, Text(3));
    const ImageReport report = fs.Image();
    EXPECT_TRUE(report.ok()) << report.Describe();
}

// ---- Error codes ----------------------------------------------------------------------------------

struct ErrorCase {
    const char *name;
    // Runs on a freshly formatted 16-page device. It returns the code of its last call; the
    // results of the preparing calls are ignored, so a preparation that fails shows up merely as
    // an unexpected final code.
    std::function<int16_t(Fs &)> call;
    int16_t expected;
};

const ErrorCase kErrors[] = {
    {"FifthHandle",
     [](Fs &fs) {
         // Created files that are not yet written keep their handles, and four of them take
         // handles 0 to 3.
         for (const char *n : {"A", "B", "C", "D"}) fs.Create(n, 1);
         return fs.Create("E", 1);
     },
     ZUMF_FS_NO_FILE_HANDLE},
    {"OpenOnFourHandles",
     [](Fs &fs) {
         fs.Write("A", 1, {1});
         // One file may be open on several handles at once, and each open takes a handle of its
         // own.
         for (int i = 0; i < 4; ++i) fs.Open("A", 1);
         return fs.Open("A", 1);
     },
     ZUMF_FS_NO_FILE_HANDLE},
    {"CreatedOnAnotherHandle",
     [](Fs &fs) {
         // Nothing is in the directory until the write, so the conflict has to be found among the
         // open handles, and without regard to case.
         fs.Create("A", 1);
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
         return QXWriteFile(fs.h(), fs.sb(), fh, &b, 1);
     },
     ZUMF_FS_HANDLE_NOT_IN_USE},
    {"WriteOpened",
     [](Fs &fs) {
         fs.Write("A", 1, {1});
         uint8_t b = 1;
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
         // 60 bytes are stored, so a capacity of 59 is one too few.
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
         // Back to the root, because D is looked up in the current directory.
         fs.Cd('\\', {});
         return fs.Directory(kRemove, "D");
     },
     ZUMF_FS_DIR_NOT_EMPTY},
    {"RenameCreated",
     [](Fs &fs) {
         Bytes to = EntryFor("B", 1);
         // The file has a handle but has not been written. It has no directory entry to rename,
         // hence ZUMF_FS_NOT_FOUND and not an error about the handle.
         return QXReNameFile(fs.h(), fs.sb(), fs.Create("A", 1), to.data());
     },
     ZUMF_FS_NOT_FOUND},
    {"RenameFreeHandle", [](Fs &fs) { Bytes to = EntryFor("B", 1); return QXReNameFile(fs.h(), fs.sb(), 1, to.data()); },
     ZUMF_FS_HANDLE_NOT_IN_USE},
    {"RenameToAddFile",
     [](Fs &fs) {
         fs.Write("A", 1, {1});
         Bytes to = EntryFor("B", 100);
         return QXReNameFile(fs.h(), fs.sb(), fs.Open("A", 1), to.data());
     },
     ZUMF_FS_BAD_NAME},
    {"ChangeIntoFile",
     [](Fs &fs) {
         fs.Write("A", 1, {1});
         // Path components match directories only, so the name of an existing file does not help.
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
    // Besides returning the right code, the refused call and its preparation must leave an image
    // the checker accepts.
    const ImageReport report = fs.Image();
    EXPECT_TRUE(report.ok()) << report.Describe();
}

INSTANTIATE_TEST_SUITE_P(Codes, FileErrorCodeTest, ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kErrors)),
                         transport_test::CaseParamName<ErrorCase>);

// ---- Single-page files ------------------------------------------------------------------------------

struct SinglePageCase {
    const char *name;
    uint8_t family;
    uint8_t extension;
    int first_top_page;  // the lowest page such a file may take
};
// On a 16-page device these files start at page 12. On the 4-page device they start at page 1,
// since page 0 is the root directory.
const SinglePageCase kSinglePages[] = {
    {"Counter16", 0x1D, 101, 12},
    {"Counter4", 0x1C, 101, 1},
    {"Sha", 0x18, 102, 12},
};
void PrintTo(const SinglePageCase &c, std::ostream *os) { *os << c.name; }

class SinglePageFileTest : public ::testing::TestWithParam<std::tuple<Driver, SinglePageCase>> {};

// The 8 bytes the device sends after a page: its write counter, little-endian, and 4 zero bytes.
Bytes FurtherBytes(const Fs &fs, int page) {
    const nlohmann::json file = fs.bus.BusFile();
    // Stays 0 for a device whose bus record has no counters, so the function then gives 8 zero
    // bytes.
    uint32_t counter = 0;
    for (const auto &d : file.at("devices"))
        if (d.value("rom", "") == zumf_test::RomHex(fs.device.rom) && d.contains("counters"))
            counter = d["counters"].at(static_cast<size_t>(page)).get<uint32_t>();
    // For page 12 the test's starting counter is 0x01020300 + 12 * 0x10001 = 0x010E030C, which is
    // sent as 0C 03 0E 01 followed by four zeros.
    return {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter >> 16),
            static_cast<uint8_t>(counter >> 24), 0, 0, 0, 0};
}

TEST_P(SinglePageFileTest, LiesInTheTopPagesAndReadsWithTheFurtherBytes) {
    const SinglePageCase &c = std::get<1>(GetParam());
    const FamilyInfo info = InfoFor(c.family);
    // Recognisable write counters on every page.
    nlohmann::json counters = nlohmann::json::array();
    // A step of 0x10001 changes the first and the third byte from page to page, so a counter taken
    // from the wrong page or with its bytes in the wrong order does not match.
    for (int p = 0; p < info.pages; ++p) counters.push_back(0x01020300u + static_cast<uint32_t>(p) * 0x10001u);
    Fs fs(std::get<0>(GetParam()), c.family, true, {}, {{"counters", counters}});
    ASSERT_READY(fs);

    int16_t space = 0;
    Bytes entry;
    const int16_t fh = fs.Create("CNT", c.extension, &space, &entry);
    ASSERT_GE(fh, 0);
    // One page, however many are free, because such a file cannot continue on a second one.
    EXPECT_EQ(space, 28);
    const int page = entry[ZUMF_FILE_ENTRY_START_PAGE];
    EXPECT_EQ(page, c.first_top_page);
    EXPECT_EQ(Bytes(entry.begin() + 8, entry.begin() + 16), FurtherBytes(fs, page));

    // A second one, while the first is only created, takes the next top page.
    Bytes second_entry;
    const int16_t second = fs.Create("TWO", c.extension, nullptr, &second_entry);
    ASSERT_GE(second, 0);
    // The first file is not in the directory yet, so its page must count as taken through its open
    // handle. For Counter16 that gives 12 and then 13.
    EXPECT_EQ(second_entry[ZUMF_FILE_ENTRY_START_PAGE], c.first_top_page + 1);
    uint8_t too_long[29] = {};
    EXPECT_EQ(QXWriteFile(fs.h(), fs.sb(), second, too_long, 29), ZUMF_FS_NO_SPACE);
    QXCloseFile(fs.h(), fs.sb(), second);

    Bytes data = Text(10, 0x40);
    ASSERT_EQ(QXWriteFile(fs.h(), fs.sb(), fh, data.data(), 10), 10);

    const int16_t reader = fs.Open("CNT", c.extension);
    ASSERT_GE(reader, 0);
    Bytes buffer(64, 0xEE);
    // A read delivers the 10 data bytes and 8 further bytes, so 17 is one too few. With 18 it
    // succeeds but still returns 10, the length of the data alone.
    EXPECT_EQ(QXReadFile(fs.h(), fs.sb(), reader, buffer.data(), 17), ZUMF_FS_BUFFER_TOO_SMALL);
    ASSERT_EQ(QXReadFile(fs.h(), fs.sb(), reader, buffer.data(), 18), 10);
    QXCloseFile(fs.h(), fs.sb(), reader);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), data);
    // Fetched again from the simulator after the write, so the comparison uses the counter as it
    // now stands.
    EXPECT_EQ(Bytes(buffer.begin() + 10, buffer.begin() + 18), FurtherBytes(fs, page));
    // The first byte after the 18 still holds the fill value, so the read wrote no more than it
    // was allowed.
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
    const int16_t fh = fs.Create("A", 1, &space);
    // Creating succeeds even though the root takes the single page. The lack of space shows in the
    // reported 0 and then in the write, where even 0 bytes would need a page.
    ASSERT_GE(fh, 0);
    EXPECT_EQ(space, 0);
    uint8_t none = 0;
    EXPECT_EQ(QXWriteFile(fs.h(), fs.sb(), fh, &none, 0), ZUMF_FS_NO_SPACE);
    EXPECT_EQ(fs.Directory(kMake, "D"), ZUMF_FS_NO_SPACE);
    // An empty root lists nothing at all; "." and ".." appear below the root, as the directory
    // test shows.
    EXPECT_EQ(fs.List(), std::vector<std::string>{});
    const ImageReport report = fs.Image();
    EXPECT_TRUE(report.ok()) << report.Describe();
}

TEST_P(FileOpsTest, FilesOfOtherRewritableTypesReadBack) {
    // 70 bytes need three pages, so the chain is followed on each family. The family is printed as
    // int because a uint8_t would print as a character.
    for (uint8_t family : {0x23, 0x1D, 0x18, 0x0A, 0x0C}) {
        Fs fs(GetParam(), family);
        ASSERT_READY(fs);
        ASSERT_EQ(fs.Write("F", 1, Text(70)), 70) << int(family);
        ASSERT_EQ(fs.Directory(kMake, "D"), 1) << int(family);
        EXPECT_EQ(fs.Read("F", 1).second, Text(70)) << int(family);
        ASSERT_EQ(fs.Delete("F", 1), 1) << int(family);
        const ImageReport report = fs.Image();
        EXPECT_TRUE(report.ok()) << int(family) << report.Describe();
        EXPECT_EQ(report.root.directories.size(), 1u);
        EXPECT_TRUE(report.root.files.empty());
    }
}

// ---- Damaged images --------------------------------------------------------------------------------

using fs_image::Entry;
using fs_image::LocalRoot;

struct DamageCase {
    const char *name;
    // Builds the memory the device starts with. The test also keeps these bytes to compare with
    // afterwards.
    std::function<fs_image::Image()> image;  // a 16-page NVRAM image
    std::function<int16_t(Fs &)> call;
    int16_t expected;
};

// A root directory page with the given entries and page bitmap and no continuation. The bitmap is
// given by the caller, so it can match the pages in use: 0x07 marks pages 0, 1 and 2, and 0x03
// marks 0 and 1.
fs_image::Image RootWith(const std::vector<Bytes> &entries, Bytes bitmap) {
    fs_image::Image img(16);
    img.Packet(0, fs_image::DirectoryPage(LocalRoot(std::move(bitmap)), entries, 0));
    return img;
}

// The loops and bad page numbers must be caught while following the chain. In EmptyPageLoop page 1
// points to itself and holds no data, so the amount read never grows and cannot end the loop.
const DamageCase kDamage[] = {
    {"ChainLoopRead",
     [] {
         // The entry claims two pages, but page 2 leads back to page 1. Each turn yields 56 more
         // bytes, and the read must report the damage instead of filling the buffer.
         return RootWith({Entry("LOOP", 1, 1, 2)}, {0x07})
             .FilePage(1, std::string(28, 'a'), 2)
             .FilePage(2, std::string(28, 'b'), 1);
     },
     [](Fs &fs) { return fs.Read("LOOP", 1).first; }, ZUMF_FS_DAMAGED},
    {"ChainLoopDelete",
     [] {
         // Delete has to follow the chain to free its pages. It must notice the loop before it
         // writes anything, since the test compares the whole memory afterwards.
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
         // With entries of 7 bytes, three extra bytes leave a remainder, so the page cannot be
         // divided into whole entries.
         root.insert(root.end() - 1, {1, 2, 3});  // three stray bytes before the continuation byte
         return img.Packet(0, root).FilePage(1, "x");
     },
     [](Fs &fs) { return fs.Write("NEW", 1, {1}); }, ZUMF_FS_DAMAGED},
    {"NoControlRecord",
     [] {
         fs_image::Image img(16);
         // The packet starts with 0x55, where the directory pages checked in the directory test
         // start with 0xAA.
         return img.Packet(0, {0x55, 0x00, 0x80, 0x01, 0, 0, 0, 0});
     },
     [](Fs &fs) { return fs.Write("NEW", 1, {1}); }, ZUMF_FS_DAMAGED},
};
void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

class FileDamageTest : public ::testing::TestWithParam<std::tuple<Driver, DamageCase>> {};

TEST_P(FileDamageTest, EndsWithItsCodeAndWritesNothing) {
    const DamageCase &c = std::get<1>(GetParam());
    const Bytes before = c.image().memory;
    // Formatting is off because it would overwrite the damage. For the same reason the next line
    // checks started and does not use ASSERT_READY.
    Fs fs(std::get<0>(GetParam()), 0x06, false, before);
    ASSERT_TRUE(fs.started);
    EXPECT_EQ(c.call(fs), c.expected);
    // Compares every byte, so a call that fails halfway, after changing an entry or the bitmap, is
    // caught as well.
    EXPECT_EQ(fs.Memory(), before);
}

INSTANTIATE_TEST_SUITE_P(Images, FileDamageTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kDamage)),
                         transport_test::CaseParamName<DamageCase>);

// Covers the TEST_P cases of FileOpsTest throughout this file; without it they would not run for
// any driver.
INSTANTIATE_TEST_SUITE_P(Drivers, FileOpsTest, TRANSPORT_BOTH_DRIVERS, transport_test::DriverParamName);

}  // namespace
