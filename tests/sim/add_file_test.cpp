// SPDX-License-Identifier: MIT
// Add files on the simulated EPROM devices: appends and offset writes as single programmed bytes,
// chains extended page by page, termination into full packets with the page count in the entry,
// and the refusals.
#include "eprom_job_support.h"

namespace eprom_job_test {
namespace {

using transport_test::Difference;
using transport_test::MemoryOf;
using transport_test::Pattern;
using transport_test::Place;
using transport_test::StatusOf;

// 64 pages of 32 bytes are 2048 bytes, or 16384 bits. In an open add file a page holds 28 data
// bytes, so the page arithmetic in the tests works in steps of 28.
constexpr int kPages = 64;  // 16K-bit device
constexpr int kStatusBytes = 40 * 8;
constexpr int kAddFile = 100;
// These three constants locate one page's record inside bus.state for RecordKind. The record of
// page p starts at 2499 + 72 + 35 * p, so page 2 has its record at 2641.
constexpr size_t kJobArea = 2499;
constexpr size_t kPageRecords = 72;
constexpr size_t kPageRecordSize = 35;

// Every root packet in these tests starts with this record, then holds the stored entries, then
// ends with a 0 continuation byte because the directory fits on one page.
Bytes Root16k() { return EpromRootRecord(8, 1); }

// Raw pages of an open add file: byte 0 open, 28 data bytes (0xFF where not written), the next
// page (0xFF on the last), CRC bytes open.
Bytes OpenAddPage(const Bytes &data, int next) {
    // The page starts as all 0xFF, the state of unprogrammed EPROM, so whatever is not set below
    // counts as never written. The data must not exceed 28 bytes, or it would run into the link at
    // byte 29.
    Bytes page(kPageSize, 0xFF);
    std::copy(data.begin(), data.end(), page.begin() + 1);
    // The link is the plain page number. A negative next leaves byte 29 at 0xFF, which marks the
    // last page of an open chain.
    if (next >= 0) page[29] = static_cast<uint8_t>(next);
    return page;
}

// Places the file's bytes on the chain's pages and marks them used.
void PlaceAddFile(EpromImage *image, const Bytes &data, const std::vector<int> &pages) {
    for (size_t i = 0; i < pages.size(); ++i) {
        // Both bounds are clamped to the data size, so a page beyond the end of the data gets an
        // empty part and stays 0xFF apart from its link. With 30 bytes on pages {1, 2}, page 1
        // takes bytes 0-27 and links to 2, and page 2 takes bytes 28-29 without a link.
        const size_t from = std::min(data.size(), i * 28);
        const size_t to = std::min(data.size(), from + 28);
        const Bytes part(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(to));
        Place(&image->memory, pages[i], OpenAddPage(part, i + 1 < pages.size() ? pages[i + 1] : -1));
        // The status memory must agree with the chain as well, since tests compare status bytes
        // separately from data.
        image->Used(pages[i]);
    }
}

// A formatted device whose root names the open add file LOG.100 on page 1 and on.
EpromImage WithAddFile(const Bytes &data, const std::vector<int> &pages) {
    EpromImage image(kPages, kStatusBytes, MEM_EPROM_EXT);
    // The entry stores the first page of the chain and a page count of 0. That 0 is what makes the
    // file an open add file; termination replaces it with the real count. The page list must not
    // be empty, because its front is read here.
    image.Packet(0, Cat(Cat(Root16k(), StoredEntry("LOG", kAddFile, pages.front(), 0)), {0}));
    PlaceAddFile(&image, data, pages);
    return image;
}

// Shared steps for both fixtures below. The driver comes in through the constructor rather than
// from GetParam, so that fixtures with different parameter types can use the same helpers.
// StartWith must run first, since the other helpers need a running session and device_.
class AddFileSession : public EpromJobBase {
  protected:
    explicit AddFileSession(Driver driver) : EpromJobBase(driver) {}
    // Puts the image on the simulated device, starts the session and opens a program job. From
    // then on writes and terminations are collected in the job, and the device changes when the
    // test calls QXDoProgramJob. The device is kept in device_ so that later reads and new
    // sessions address the same ROM code.
    void StartWith(const EpromImage &image, uint64_t serial) {
        device_ = EpromDevice(kEpromExt16k, serial, &image);
        Start({device_});
        ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    }
    // Returns the handle, which is zero or more on success; callers check that before they write.
    int16_t OpenLog() {
        Bytes e = Entry("LOG", kAddFile);
        return QXOpenFile(bus.handle, bus.sb(), e.data());
    }
    // Mode 1 appends after the last written byte and mode 0 writes at the given data offset. The
    // result is the number of bytes accepted or an error code. The data is taken by value because
    // the call needs a writable pointer.
    int16_t Write(int16_t handle, int16_t mode, int16_t offset, Bytes data) {
        return QXWriteAddFile(bus.handle, bus.sb(), handle, mode, offset, data.data(), static_cast<int16_t>(data.size()));
    }
    int16_t Terminate() {
        Bytes e = Entry("LOG", kAddFile);
        return QXTerminateAddFile(bus.handle, bus.sb(), e.data());
    }
    // Looks at what the job has recorded for a page before anything is programmed. The mask drops
    // the top bit, so tests compare the low seven bits: 0 where nothing is recorded, 4 where
    // termination has prepared a full packet.
    uint8_t RecordKind(int page) const { return bus.state[kJobArea + kPageRecords + kPageRecordSize * page] & 0x7F; }
    Bytes Memory() const { return MemoryOf(bus, device_.rom); }

    DeviceSpec device_;
};

class AddFileTest : public ::testing::TestWithParam<Driver>, public AddFileSession {
  protected:
    AddFileTest() : AddFileSession(GetParam()) {}
};

// 30 bytes are 28 on the first page and 2 on the second, the smallest case in which an append has
// to link a new page with more than one byte on it.
TEST_P(AddFileTest, ThirtyBytesAppendedToANewAddFileFillOnePageAndLinkASecond) {
    EpromImage before(kPages, kStatusBytes, MEM_EPROM_EXT);
    before.Packet(0, Cat(Root16k(), {0}));
    StartWith(before, 0x201);
    Bytes e = Entry("LOG", kAddFile);
    int16_t space = 0;
    const int16_t h = QXCreateFile(bus.handle, bus.sb(), &space, e.data());
    ASSERT_GE(h, 0);
    const Bytes data = Pattern(30);
    ASSERT_EQ(Write(h, 1, 0, data), 30);
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);

    // Pages 1 and 2 take the file; the root, now holding the entry, moves to page 3.
    EpromImage expected = before;
    PlaceAddFile(&expected, data, {1, 2});
    expected.Packet(3, Cat(Cat(Root16k(), StoredEntry("LOG", kAddFile, 1, 0)), {0}));
    // Programmed bits cannot be set back, so the root on page 0 is not rewritten with the new
    // entry. Its status redirects readers to the copy on page 3.
    expected.Redirect(0, 3);
    EXPECT_EQ(Difference(Memory(), expected.memory), "");
    EXPECT_EQ(Difference(StatusOf(bus, device_.rom), expected.status), "");

    // An open add file reads whole pages.
    NewSession(device_.rom);
    Bytes read_back = data;
    // An open file has no stored length, so reading returns both pages in full: 2 * 28 = 56 bytes,
    // the last 26 of them 0xFF.
    read_back.resize(56, 0xFF);
    EXPECT_EQ(Get("LOG", kAddFile), read_back);
}

// The test adds one more byte after these, so a case ends with existing + appended + 1 bytes. The
// existing part must fit on one page, at most 28 bytes.
struct AppendCase {
    const char *name;
    int existing;  // data bytes already on the file's only page
    int appended;
};

class AddFileAppendTest : public ::testing::TestWithParam<std::tuple<Driver, AppendCase>>, public AddFileSession {
  protected:
    AddFileAppendTest() : AddFileSession(std::get<0>(GetParam())) {}
};

// The end of the data has to be found from the page itself, as the entry of an open file holds no
// length. The second append then shows that the position moves on within the same job.
TEST_P(AddFileAppendTest, AppendGoesOnAfterTheLastWrittenByte) {
    const AppendCase &c = std::get<1>(GetParam());
    const Bytes existing = Pattern(static_cast<size_t>(c.existing), 1);
    const EpromImage before = WithAddFile(existing, {1});
    StartWith(before, 0x210 + static_cast<uint64_t>(c.existing));
    const int16_t h = OpenLog();
    ASSERT_GE(h, 0);
    const Bytes appended = Pattern(static_cast<size_t>(c.appended), 5);
    ASSERT_EQ(Write(h, 1, 0, appended), c.appended);
    // The handle stays open: a second append goes on behind the first.
    ASSERT_EQ(Write(h, 1, 0, {0x42}), 1);
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);

    const Bytes all = Cat(Cat(existing, appended), {0x42});
    std::vector<int> pages;
    // Counts the pages the data needs, numbered on from page 1. AcrossTwoNewPages has 20 + 40 + 1
    // = 61 bytes and gets pages 1, 2 and 3; UpToTheLastByte has exactly 28 and stays on page 1.
    for (int i = 0; i * 28 < static_cast<int>(all.size()); ++i) pages.push_back(1 + i);
    EpromImage expected = before;
    // The image is built on top of the starting one without a new root: the entry names only the
    // first page, so a growing chain leaves the directory unchanged.
    PlaceAddFile(&expected, all, pages);
    EXPECT_EQ(Difference(Memory(), expected.memory), "");
    EXPECT_EQ(Difference(StatusOf(bus, device_.rom), expected.status), "");
}

// The first append ends in turn early on the page, in its middle, one byte short of its end, and
// on a second and a third page. AfterDataByte28 starts from a full page, so its first new byte
// already needs a link.
const AppendCase kAppendCases[] = {
    {"EmptyPage", 0, 3},
    {"InsideThePage", 5, 10},
    {"UpToTheLastByte", 5, 22},
    {"AfterDataByte28", 28, 3},
    {"AcrossTwoNewPages", 20, 40},
};

std::string AppendName(const ::testing::TestParamInfo<std::tuple<Driver, AppendCase>> &info) {
    return zumf_test::DriverName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Appends, AddFileAppendTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kAppendCases)), AppendName);

// Programming can only turn 1 bits into 0 bits, so a write over existing data leaves the AND of
// old and new: 0xF0 & 0x3C is 0x30, and 0xF0 & 0x0F is 0x00.
TEST_P(AddFileTest, OffsetWriteInsideTheDataCombinesByAnd) {
    const Bytes existing(28, 0xF0);
    const EpromImage before = WithAddFile(existing, {1});
    StartWith(before, 0x220);
    const int16_t h = OpenLog();
    ASSERT_GE(h, 0);
    ASSERT_EQ(Write(h, 0, 5, {0x3C, 0x0F}), 2);
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);

    Bytes changed = existing;
    changed[5] = 0x30;
    changed[6] = 0x00;
    EpromImage expected = WithAddFile(changed, {1});
    EXPECT_EQ(Difference(Memory(), expected.memory), "");
}

TEST_P(AddFileTest, OffsetWriteToANewAddFileLandsAtItsOffset) {
    EpromImage before(kPages, kStatusBytes, MEM_EPROM_EXT);
    before.Packet(0, Cat(Root16k(), {0}));
    StartWith(before, 0x223);
    Bytes e = Entry("LOG", kAddFile);
    int16_t space = 0;
    const int16_t h = QXCreateFile(bus.handle, bus.sb(), &space, e.data());
    ASSERT_GE(h, 0);
    ASSERT_EQ(Write(h, 0, 5, {0x11, 0x22}), 2);
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);

    // Offsets 0-4 stay unwritten (0xFF); the bytes are data offsets 5 and 6 of the first page.
    Bytes data(5, 0xFF);
    data.push_back(0x11);
    data.push_back(0x22);
    EpromImage expected = before;
    PlaceAddFile(&expected, data, {1});
    // The data needs one page here, so the new root lands on page 2.
    expected.Packet(2, Cat(Cat(Root16k(), StoredEntry("LOG", kAddFile, 1, 0)), {0}));
    expected.Redirect(0, 2);
    EXPECT_EQ(Difference(Memory(), expected.memory), "");
}

// The chain goes from page 1 to page 5 on purpose: code that simply went on to page 2 would fail.
// The old bytes are all 0xFF, so the AND leaves the new values as written.
TEST_P(AddFileTest, OffsetWriteAcrossAPageBoundaryFollowsTheExistingChain) {
    const Bytes existing(40, 0xFF);
    const EpromImage before = WithAddFile(existing, {1, 5});
    StartWith(before, 0x222);
    const int16_t h = OpenLog();
    ASSERT_GE(h, 0);
    ASSERT_EQ(Write(h, 0, 26, {0x01, 0x02, 0x03, 0x04}), 4);
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);

    // Offsets 26 and 27 end page 1, 28 and 29 start page 5; no page is added.
    Bytes changed = existing;
    for (int i = 0; i < 4; ++i) changed[static_cast<size_t>(26 + i)] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(Difference(Memory(), WithAddFile(changed, {1, 5}).memory), "");
    // Equal status bytes show that no further page was marked used and the root was not
    // redirected.
    EXPECT_EQ(Difference(StatusOf(bus, device_.rom), before.status), "");
}

// The write starts far behind the end of the data, so the pages in between have to be linked even
// though page 2 receives no data.
TEST_P(AddFileTest, OffsetSixtyOfAOnePageFileExtendsTheChainByTwoPages) {
    const Bytes existing = Pattern(10, 2);
    const EpromImage before = WithAddFile(existing, {1});
    StartWith(before, 0x221);
    const int16_t h = OpenLog();
    ASSERT_GE(h, 0);
    ASSERT_EQ(Write(h, 0, 60, {0xAB, 0xCD}), 2);
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);

    // Offsets 28-55 on page 2, 56-83 on page 3: the bytes land at positions 5 and 6 of page 3.
    Bytes all = existing;
    // Offsets 10 to 59 are skipped and stay 0xFF. Offset 60 is data index 60 - 56 = 4 on the third
    // page, which is page byte 5 because byte 0 comes before the data.
    all.resize(60, 0xFF);
    all.push_back(0xAB);
    all.push_back(0xCD);
    EpromImage expected = before;
    PlaceAddFile(&expected, all, {1, 2, 3});
    EXPECT_EQ(Difference(Memory(), expected.memory), "");
    EXPECT_EQ(Difference(StatusOf(bus, device_.rom), expected.status), "");
}

TEST_P(AddFileTest, TerminatingAThreePageFileMakesFullPacketsAndCountsThePages) {
    const Bytes data = Pattern(70, 4);
    const EpromImage before = WithAddFile(data, {1, 2, 3});
    StartWith(before, 0x230);
    ASSERT_EQ(Terminate(), ZUMF_OK);
    // Termination has to record a whole packet for each page of the chain, and this is checked
    // before the job is carried out.
    for (int page = 1; page <= 3; ++page) EXPECT_EQ(RecordKind(page), 4) << "page " << page;
    // Once terminated, the entry counts its pages: terminating again or writing is refused.
    EXPECT_EQ(Terminate(), ZUMF_FS_ADD_FILE_TERMINATED);
    // Opening a terminated file still works; only the write through the handle is refused.
    int16_t h = OpenLog();
    ASSERT_GE(h, 0);
    EXPECT_EQ(Write(h, 1, 0, {1}), ZUMF_FS_ADD_FILE_TERMINATED);
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);

    // Every page is a packet of 28 file bytes and the continuation byte, 0 on the last page.
    Bytes padded = data;
    // A terminated file keeps the granularity of whole pages: 70 bytes become 3 * 28 = 84, and the
    // unwritten tail is closed in as 0xFF.
    padded.resize(84, 0xFF);
    EpromImage expected = before;
    const auto chain = FileChain(padded, {1, 2, 3});
    for (int i = 0; i < 3; ++i) expected.Packet(i + 1, chain[static_cast<size_t>(i)]);
    // The entry now holds the page count 3 in place of 0. Pages 1 to 3 belong to the file, so the
    // new root goes to page 4.
    expected.Packet(4, Cat(Cat(Root16k(), StoredEntry("LOG", kAddFile, 1, 3)), {0}));
    expected.Redirect(0, 4);
    EXPECT_EQ(Difference(Memory(), expected.memory), "");
    EXPECT_EQ(Memory()[3 * kPageSize + 29], 0);
    EXPECT_EQ(Difference(StatusOf(bus, device_.rom), expected.status), "");

    // The new session repeats the refusals from what the device holds, not from what the earlier
    // job remembered.
    NewSession(device_.rom);
    EXPECT_EQ(Get("LOG", kAddFile), padded);
    // Without an open job the calls would fail with ZUMF_FS_NO_PROGRAM_JOB and never show the
    // terminated state.
    ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    EXPECT_EQ(Terminate(), ZUMF_FS_ADD_FILE_TERMINATED);
    h = OpenLog();
    ASSERT_GE(h, 0);
    EXPECT_EQ(Write(h, 1, 0, {1}), ZUMF_FS_ADD_FILE_TERMINATED);
}

// 28 + 30 = 58 bytes need three pages, and pages 2 and 3 exist only in the job when Terminate
// runs. It must therefore follow links that are recorded but not yet programmed.
TEST_P(AddFileTest, TerminationClosesPagesAddedInTheSameJob) {
    const EpromImage before = WithAddFile(Pattern(28, 6), {1});
    StartWith(before, 0x231);
    const int16_t h = OpenLog();
    ASSERT_GE(h, 0);
    ASSERT_EQ(Write(h, 1, 0, Pattern(30, 7)), 30);
    ASSERT_EQ(Terminate(), ZUMF_OK);
    for (int page = 1; page <= 3; ++page) EXPECT_EQ(RecordKind(page), 4) << "page " << page;
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    NewSession(device_.rom);
    Bytes expected = Cat(Pattern(28, 6), Pattern(30, 7));
    expected.resize(84, 0xFF);
    EXPECT_EQ(Get("LOG", kAddFile), expected);
}

TEST_P(AddFileTest, RefusedWritesChangeNothing) {
    EpromImage before = WithAddFile(Pattern(3), {1});
    // Replaces the root from WithAddFile by one that also names TEXT.1, an ordinary file with a
    // page count of 1, for the cases that need a file of the wrong kind.
    before.Packet(0, Cat(Cat(Cat(Root16k(), StoredEntry("LOG", kAddFile, 1, 0)), StoredEntry("TEXT", 1, 2, 1)), {0}));
    before.Packet(2, {0x61, 0});
    StartWith(before, 0x240);
    const int16_t log = OpenLog();
    ASSERT_GE(log, 0);
    Bytes text_entry = Entry("TEXT", 1);
    const int16_t text = QXOpenFile(bus.handle, bus.sb(), text_entry.data());
    ASSERT_GE(text, 0);

    struct Refusal {
        const char *what;
        int16_t handle, mode, offset;
        Bytes data;
        int16_t expected;
    };
    // Each row breaks one condition of an otherwise acceptable write, so the expected code can be
    // traced to that condition.
    const Refusal refusals[] = {
        {"handle outside 0-3", 4, 1, 0, {1}, ZUMF_FS_BAD_FILE_HANDLE},
        {"negative handle", -1, 1, 0, {1}, ZUMF_FS_BAD_FILE_HANDLE},
        {"free handle", 3, 1, 0, {1}, ZUMF_FS_HANDLE_NOT_IN_USE},
        {"not an add file", text, 1, 0, {1}, ZUMF_FS_NOT_ALLOWED},
        {"nothing to write", log, 1, 0, {}, ZUMF_FS_NOT_ALLOWED},
        {"unknown mode", log, 2, 0, {1}, ZUMF_FS_NOT_ALLOWED},
        {"negative offset", log, 0, -1, {1}, ZUMF_FS_NOT_ALLOWED},
    };
    for (const Refusal &r : refusals) EXPECT_EQ(Write(r.handle, r.mode, r.offset, r.data), r.expected) << r.what;
    Bytes bad_name = Entry("L*G", kAddFile);
    EXPECT_EQ(QXTerminateAddFile(bus.handle, bus.sb(), bad_name.data()), ZUMF_FS_BAD_NAME);
    EXPECT_EQ(QXTerminateAddFile(bus.handle, bus.sb(), text_entry.data()), ZUMF_FS_BAD_NAME);
    // A refusal must leave no trace in the job either, otherwise the next QXDoProgramJob would
    // program it.
    for (int page = 0; page < kPages; ++page) EXPECT_EQ(RecordKind(page), 0) << "page " << page;

    // Without a job nothing is recorded at all.
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    EXPECT_EQ(Write(log, 1, 0, {1}), ZUMF_FS_NO_PROGRAM_JOB);
    EXPECT_EQ(Terminate(), ZUMF_FS_NO_PROGRAM_JOB);
    EXPECT_EQ(Difference(Memory(), before.memory), "");
    EXPECT_EQ(Difference(StatusOf(bus, device_.rom), before.status), "");
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, AddFileTest, TRANSPORT_BOTH_DRIVERS, DriverName);
INSTANTIATE_TEST_SUITE_P(Network, AddFileTest, TRANSPORT_NETWORK_DRIVER, DriverName);

}  // namespace
}  // namespace eprom_job_test
