// SPDX-License-Identifier: MIT
// What an open file handle refers to after other changes to its directory: deletes that move the
// entries behind them, a directory page given up, renames and new entries, on the same directory
// page and on another one. Each case runs on NVRAM (16 and 256 pages), on EEPROM and inside an
// EPROM program job, and the device image is decoded afterwards: exactly the expected files, each
// with the expected contents and attribute.
#include <map>
#include <string>
#include <vector>

#include "image_checker.h"
#include "transport_fixture.h"

namespace {

using transport_test::Bytes;
using transport_test::Driver;
using zumf_test::FileEntryRecord;

// One kind of device a case runs on. family picks the simulated device, pages and memory_type tell
// the image checker how to decode its memory, and memory_type also decides whether the steps run
// inside a program job.
struct Medium {
    const char *name;
    uint8_t family;
    int pages;
    int memory_type;
};
// The add file suite at the end takes its medium as kMedia[3], so the EPROM row has to stay at
// index 3, or that index has to move with it.
constexpr Medium kMedia[] = {
    {"Nvram16", 0x06, 16, MEM_NVRAM},
    {"Nvram256", 0x0C, 256, MEM_NVRAM},
    {"Eeprom", 0x23, 16, MEM_EEPROM},
    {"EpromJob", 0x0B, 64, MEM_EPROM_EXT},
};

// Put, Delete and Attr find their file by name, while WriteH, Rename, ReadH and AppendH reach it
// only through a handle slot filled by an earlier Open, Create or AddNew. The cases mix the two
// kinds so that a handle is used after its directory has changed.
enum class Op {
    Put,      // create and write file a (contents from a)
    Open,     // open a into handle slot h
    Create,   // create a into handle slot h
    WriteH,   // write handle h (contents from a)
    Delete,   // delete a
    Rename,   // rename handle h to a
    Attr,     // set attribute n on a
    ReadH,    // read handle h: contents from a
    AddNew,   // create add file a into slot h and append its contents
    AppendH,  // append the contents of a to add file handle h
};
// For Put, Delete and Attr the slot h is ignored, and n counts for Attr alone. A ReadH that
// expects a refusal can pass an empty name, since contents are compared only after a successful
// read.
struct Step {
    Op op;
    const char *a;
    int h;
    int16_t expect;  // result expected (for Open, Create, AddNew: >= 0)
    int n = 0;
};
// A file that must be in the image at the end. After a rename, name and contents_of differ:
// {"NEWN", kExt, "F2", false} is the file now called NEWN that still holds the bytes written as
// F2.
struct Stored {
    const char *name;
    int extension;
    const char *contents_of;  // contents made from this name (add files: names joined by '+')
    bool read_only;
};
// The steps run in order on a freshly formatted device. The expected list is the complete content
// of the root directory, in no particular order, because both sides are compared as maps.
struct Case {
    const char *name;
    std::vector<Step> steps;
    std::vector<Stored> expected;
};

// Works as a marker in Step::expect: the test then accepts a result of 0 or more instead of
// comparing for equality, so a step cannot demand a result of exactly 0.
constexpr int16_t kHandle = 0;  // any handle
// Size of each single write, and so also the success result of Put, WriteH and AppendH and the
// block size to which add file contents are cut before the comparison.
constexpr int16_t kWritten = 20;
constexpr int kExt = 1;
constexpr int kAdd = 100;

// 20 bytes (one page) that tell files apart.
Bytes Contents(const std::string &of) {
    // The salt is a rolling hash modulo 256. For "F1" it goes 70, then 70 * 31 + 49 = 2219, which
    // wraps to 171; "F2" gives 172. With only 256 values, a new file name should be checked for a
    // salt that differs from the others in its case.
    uint8_t salt = 0;
    for (char c : of) salt = static_cast<uint8_t>(salt * 31 + static_cast<uint8_t>(c));
    return transport_test::Pattern(kWritten, salt);
}
// Expected contents of a file written in several pieces. "LOG+MORE" splits at index 3 into "LOG"
// and "MORE" and gives 20 + 20 bytes; a name without '+' gives the 20 bytes of Contents alone.
Bytes Joined(const std::string &names) {
    Bytes out;
    size_t from = 0;
    for (;;) {
        const size_t plus = names.find('+', from);
        const Bytes part = Contents(names.substr(from, plus == std::string::npos ? std::string::npos : plus - from));
        out.insert(out.end(), part.begin(), part.end());
        if (plus == std::string::npos) return out;
        from = plus + 1;
    }
}

// The root page holds its ControlRecord and three entries, a further directory page four: F1-F3
// fill the root, F4-F7 the second page, F8 opens a third.
const std::vector<Step> kThree = {{Op::Put, "F1", 0, kWritten}, {Op::Put, "F2", 0, kWritten},
                                  {Op::Put, "F3", 0, kWritten}};
// Takes the first list by value, so the shared kThree is copied and stays unchanged for the next
// case.
std::vector<Step> With(std::vector<Step> first, const std::vector<Step> &then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}
// Puts F1 up to Fn; n must not exceed the 8 names in the table. Files(6) leaves F4 to F6 on the
// second directory page, and Files(8) is the smallest set that reaches a third.
std::vector<Step> Files(int n) {
    static const char *const names[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8"};
    std::vector<Step> s;
    for (int i = 0; i < n; ++i) s.push_back({Op::Put, names[i], 0, kWritten});
    return s;
}

// Has to stay below kThree, which is initialised at run time in order of definition and copied
// here. In the first case F2 is opened as the second entry, and deleting F1 moves it to first
// place; the rename through the old handle must still hit F2 and leave F3 alone. Where a Put of G
// follows the deletes, a new entry comes in before the handle is used again, so a handle that
// merely remembered a position could hit the wrong file.
const Case kCases[] = {
    {"RenameAfterADeleteInFront",
     With(kThree, {{Op::Open, "F2", 0, kHandle}, {Op::Delete, "F1", 0, ZUMF_OK}, {Op::Rename, "NEWN", 0, ZUMF_OK}}),
     {{"NEWN", kExt, "F2", false}, {"F3", kExt, "F3", false}}},
    {"RenameAfterADeleteAndANewEntryInItsOldPlace",
     With(kThree, {{Op::Open, "F3", 0, kHandle},
                   {Op::Delete, "F1", 0, ZUMF_OK},
                   {Op::Put, "G", 0, kWritten},
                   {Op::Rename, "NEWN", 0, ZUMF_OK}}),
     {{"F2", kExt, "F2", false}, {"NEWN", kExt, "F3", false}, {"G", kExt, "G", false}}},
    {"RenameOnASecondPageAfterADeleteThere",
     With(Files(6), {{Op::Open, "F6", 0, kHandle}, {Op::Delete, "F4", 0, ZUMF_OK}, {Op::Rename, "NEWN", 0, ZUMF_OK}}),
     {{"F1", kExt, "F1", false},
      {"F2", kExt, "F2", false},
      {"F3", kExt, "F3", false},
      {"F5", kExt, "F5", false},
      {"NEWN", kExt, "F6", false}}},
    {"RenameAfterADeleteOnAnotherPage",
     With(Files(5), {{Op::Open, "F5", 0, kHandle}, {Op::Delete, "F1", 0, ZUMF_OK}, {Op::Rename, "NEWN", 0, ZUMF_OK}}),
     {{"F2", kExt, "F2", false},
      {"F3", kExt, "F3", false},
      {"F4", kExt, "F4", false},
      {"NEWN", kExt, "F5", false}}},
    {"RenameAfterItsPageLostTheEntriesInFront",
     With(Files(8), {{Op::Open, "F7", 0, kHandle},
                     {Op::Delete, "F4", 0, ZUMF_OK},
                     {Op::Delete, "F5", 0, ZUMF_OK},
                     {Op::Delete, "F6", 0, ZUMF_OK},
                     {Op::Put, "G", 0, kWritten},
                     {Op::Rename, "NEWN", 0, ZUMF_OK}}),
     {{"F1", kExt, "F1", false},
      {"F2", kExt, "F2", false},
      {"F3", kExt, "F3", false},
      {"NEWN", kExt, "F7", false},
      {"F8", kExt, "F8", false},
      {"G", kExt, "G", false}}},
    {"RenameAfterTheDirectoryPageInFrontWasGivenUp",
     With(Files(8), {{Op::Open, "F8", 0, kHandle},
                     {Op::Delete, "F4", 0, ZUMF_OK},
                     {Op::Delete, "F5", 0, ZUMF_OK},
                     {Op::Delete, "F6", 0, ZUMF_OK},
                     {Op::Delete, "F7", 0, ZUMF_OK},
                     {Op::Put, "G", 0, kWritten},
                     {Op::Rename, "NEWN", 0, ZUMF_OK}}),
     {{"F1", kExt, "F1", false},
      {"F2", kExt, "F2", false},
      {"F3", kExt, "F3", false},
      {"NEWN", kExt, "F8", false},
      {"G", kExt, "G", false}}},
    {"RenameAfterAnotherRenameAndNewEntries",
     With(kThree, {{Op::Open, "F2", 0, kHandle},
                   {Op::Open, "F1", 1, kHandle},
                   {Op::Rename, "X1", 1, ZUMF_OK},
                   {Op::Put, "G", 0, kWritten},
                   {Op::Put, "H", 0, kWritten},
                   {Op::Rename, "NEWN", 0, ZUMF_OK}}),
     {{"X1", kExt, "F1", false},
      {"NEWN", kExt, "F2", false},
      {"F3", kExt, "F3", false},
      {"G", kExt, "G", false},
      {"H", kExt, "H", false}}},
    {"RenameToTheNameOfTheFileDeletedInFront",
     With(kThree, {{Op::Open, "F2", 0, kHandle}, {Op::Delete, "F1", 0, ZUMF_OK}, {Op::Rename, "F1", 0, ZUMF_OK}}),
     {{"F1", kExt, "F2", false}, {"F3", kExt, "F3", false}}},
    {"RenameKeepsAnAttributeSetAfterTheOpen",
     With(kThree, {{Op::Open, "F2", 0, kHandle},
                   {Op::Delete, "F1", 0, ZUMF_OK},
                   {Op::Attr, "F2", 0, ZUMF_OK, 1},
                   {Op::Rename, "NEWN", 0, ZUMF_OK}}),
     {{"NEWN", kExt, "F2", true}, {"F3", kExt, "F3", false}}},
    {"RenameOfADeletedFileIsRefused",
     With(kThree, {{Op::Open, "F2", 0, kHandle},
                   {Op::Open, "F2", 1, kHandle},
                   {Op::Delete, "F2", 0, ZUMF_OK},
                   {Op::Put, "G", 0, kWritten},
                   {Op::Rename, "NEWN", 1, ZUMF_FS_HANDLE_NOT_IN_USE}}),
     {{"F1", kExt, "F1", false}, {"F3", kExt, "F3", false}, {"G", kExt, "G", false}}},
    {"DeleteClosesEveryHandleOnTheFile",
     With(kThree, {{Op::Open, "F2", 0, kHandle},
                   {Op::Open, "F2", 1, kHandle},
                   {Op::Delete, "F2", 0, ZUMF_OK},
                   {Op::Put, "G", 0, kWritten},
                   {Op::ReadH, "", 0, ZUMF_FS_HANDLE_NOT_IN_USE},
                   {Op::ReadH, "", 1, ZUMF_FS_HANDLE_NOT_IN_USE}}),
     {{"F1", kExt, "F1", false}, {"F3", kExt, "F3", false}, {"G", kExt, "G", false}}},
    {"RenameCarriesTheFilesOtherHandles",
     With(kThree, {{Op::Open, "F2", 0, kHandle},
                   {Op::Open, "F2", 1, kHandle},
                   {Op::Rename, "NEWN", 0, ZUMF_OK},
                   {Op::ReadH, "F2", 1, kWritten},
                   {Op::Delete, "NEWN", 0, ZUMF_OK},
                   {Op::Put, "G", 0, kWritten},
                   {Op::ReadH, "", 1, ZUMF_FS_HANDLE_NOT_IN_USE}}),
     {{"F1", kExt, "F1", false}, {"F3", kExt, "F3", false}, {"G", kExt, "G", false}}},
    {"ReadAfterDeletesAndNewEntries",
     With(kThree, {{Op::Open, "F3", 0, kHandle},
                   {Op::Delete, "F1", 0, ZUMF_OK},
                   {Op::Delete, "F2", 0, ZUMF_OK},
                   {Op::Put, "G", 0, kWritten},
                   {Op::ReadH, "F3", 0, kWritten}}),
     {{"F3", kExt, "F3", false}, {"G", kExt, "G", false}}},
    {"WriteAfterDeletesRenamesAndNewEntries",
     With(Files(4), {{Op::Create, "N", 0, kHandle},
                     {Op::Delete, "F1", 0, ZUMF_OK},
                     {Op::Open, "F3", 1, kHandle},
                     {Op::Rename, "X3", 1, ZUMF_OK},
                     {Op::Delete, "F4", 0, ZUMF_OK},
                     {Op::Put, "G", 0, kWritten},
                     {Op::WriteH, "N", 0, kWritten}}),
     {{"F2", kExt, "F2", false}, {"X3", kExt, "F3", false}, {"G", kExt, "G", false}, {"N", kExt, "N", false}}},
    {"AttributeAfterADeleteInFront",
     With(kThree, {{Op::Open, "F3", 0, kHandle},
                   {Op::Delete, "F1", 0, ZUMF_OK},
                   {Op::Attr, "F3", 0, ZUMF_OK, 1},
                   {Op::ReadH, "F3", 0, kWritten}}),
     {{"F2", kExt, "F2", false}, {"F3", kExt, "F3", true}}},
};

// Add files live on EPROM devices only.
const Case kAddFileCases[] = {
    {"AppendAfterDeletesAndNewEntries",
     With(kThree, {{Op::AddNew, "LOG", 0, kHandle},
                   {Op::Delete, "F1", 0, ZUMF_OK},
                   {Op::Delete, "F2", 0, ZUMF_OK},
                   {Op::Put, "G", 0, kWritten},
                   {Op::AppendH, "MORE", 0, kWritten}}),
     {{"F3", kExt, "F3", false}, {"LOG", kAdd, "LOG+MORE", false}, {"G", kExt, "G", false}}},
    {"AppendThroughAHandleOfADeletedAddFileIsRefused",
     With(kThree, {{Op::AddNew, "LOG", 0, kHandle},
                   {Op::Open, "LOG", 1, kHandle},
                   {Op::Delete, "LOG", 0, ZUMF_OK},
                   {Op::AppendH, "MORE", 1, ZUMF_FS_HANDLE_NOT_IN_USE}}),
     {{"F1", kExt, "F1", false}, {"F2", kExt, "F2", false}, {"F3", kExt, "F3", false}}},
};

// Holds the step interpreter; the test body checks each result and then the image. BusUser
// supplies the simulated bus, and all cases use the Fallback driver, so only medium and case vary.
class HandlePositionTest : public ::testing::TestWithParam<std::tuple<Medium, Case>>, public transport_test::BusUser {
  protected:
    HandlePositionTest() : BusUser(Driver::Fallback) {}
    int32_t h() const { return bus.handle; }
    uint8_t *sb() { return bus.sb(); }

    // Runs one step; its result.
    int16_t Run(const Step &s, int16_t *handles) {
        // The extension is part of the file's identity, so the entry needs the right one to be
        // found. Add files are recognised by the name "LOG" in Delete and Open; an add file under
        // another name would be looked up with kExt.
        const int ext = s.op == Op::AddNew ? kAdd : kExt;
        Bytes e = FileEntryRecord(s.a, s.op == Op::Delete && std::string(s.a) == "LOG" ? kAdd : ext);
        int16_t space = 0;
        Bytes data = Contents(s.a);
        switch (s.op) {
            case Op::Put: {
                const int16_t fh = QXCreateFile(h(), sb(), &space, e.data());
                // A failed create returns its own error code, so the failing step reports that
                // rather than the result of a write through an invalid handle.
                if (fh < 0) return fh;
                return QXWriteFile(h(), sb(), fh, data.data(), kWritten);
            }
            case Op::Open:
                e = FileEntryRecord(s.a, std::string(s.a) == "LOG" ? kAdd : kExt);
                // The slot is overwritten even when the open fails and then holds the negative
                // code.
                return handles[s.h] = QXOpenFile(h(), sb(), e.data());
            // Creates the file without writing it, so that other steps can change the directory
            // before WriteH supplies the contents.
            case Op::Create:
                return handles[s.h] = QXCreateFile(h(), sb(), &space, e.data());
            case Op::WriteH:
                return QXWriteFile(h(), sb(), handles[s.h], data.data(), kWritten);
            case Op::Delete:
                return QXDeleteFile(h(), sb(), e.data());
            case Op::Rename:
                // The entry carries only the new name. Which file gets it is decided by the handle
                // alone, and that is what most of the rename cases test.
                return QXReNameFile(h(), sb(), handles[s.h], e.data());
            case Op::Attr:
                return QXAttribute(h(), sb(), static_cast<int16_t>(s.n), e.data());
            case Op::ReadH: {
                // Larger than the 20 bytes of an ordinary file here, so surplus data would show up
                // as a longer result instead of being cut off.
                Bytes buffer(256, 0);
                const int16_t r = QXReadFile(h(), sb(), handles[s.h], buffer.data(), 256);
                if (r >= 0) {
                    buffer.resize(static_cast<size_t>(r));
                    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can only be
                    // used in functions that return void.
                    EXPECT_EQ(buffer, Contents(s.a)) << "handle " << s.h << " reads another file";
                }
                return r;
            }
            case Op::AddNew: {
                handles[s.h] = QXCreateFile(h(), sb(), &space, e.data());
                if (handles[s.h] < 0) return handles[s.h];
                const int16_t r = QXWriteAddFile(h(), sb(), handles[s.h], 1, 0, data.data(), kWritten);
                // A short write must not pass for a handle: a result of 5 becomes -95 and an error
                // of -5 becomes -105, both below 0, so the check for a handle fails and the
                // original result can still be worked out.
                return r == kWritten ? handles[s.h] : static_cast<int16_t>(-100 + r);
            }
            case Op::AppendH:
                return QXWriteAddFile(h(), sb(), handles[s.h], 1, 0, data.data(), kWritten);
        }
        // Reached only if op matches none of the cases above, as each of them returns.
        return -999;
    }
};

TEST_P(HandlePositionTest, TheHandleChangesItsOwnFileOnly) {
    const Medium &m = std::get<0>(GetParam());
    const Case &c = std::get<1>(GetParam());
    const bool eprom = m.memory_type == MEM_EPROM_EXT;
    const transport_test::DeviceSpec device = transport_test::Device(m.family, 0x1300 + m.family);
    Start({device});
    if (eprom) {
        // The job has to exist before the format, which on this EPROM family is otherwise refused
        // with ZUMF_FS_NO_PROGRAM_JOB.
        ASSERT_EQ(QXCreateProgramJob(h(), sb()), ZUMF_OK);
    }
    ASSERT_EQ(QXFormat(h(), sb()), ZUMF_OK);

    // Slots start at -1 so that a slot used before it is filled does not look like a valid handle.
    // A step's h must lie between 0 and 3.
    int16_t handles[4] = {-1, -1, -1, -1};
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step &s = c.steps[i];
        const int16_t r = Run(s, handles);
        if (s.expect == kHandle) {
            ASSERT_GE(r, 0) << "step " << i << " (" << s.a << ")";
        } else {
            // Stops the case at the first wrong result, since later steps build on the directory
            // and handles that this one leaves.
            ASSERT_EQ(r, s.expect) << "step " << i << " (" << s.a << ")";
        }
    }
    if (eprom) {
        // Carries out the collected job before the device image is decoded below.
        ASSERT_EQ(QXDoProgramJob(h(), sb()), ZUMF_OK);
    }

    const zumf_test::ImageReport report = zumf_test::CheckDevice(bus, device.rom, m.pages, m.memory_type);
    ASSERT_TRUE(report.ok()) << report.Describe();
    std::map<std::string, std::string> seen, wanted;
    for (const zumf_test::ImageFile &f : report.root.files) {
        Bytes contents = f.contents;
        // Drops an incomplete block at the end of an add file, so that only whole 20-byte writes
        // are compared: 47 bytes would be cut to 47 / 20 * 20 = 40, the length of "LOG+MORE".
        if (f.extension == kAdd) contents.resize(contents.size() / kWritten * kWritten);
        seen[f.name + "." + std::to_string(f.extension)] =
            zumf_test::Hex(contents) + (f.attribute ? " read-only" : "");
    }
    // Pads the name with blanks to four characters to match the decoded names: "F2" with extension
    // 1 becomes the key "F2  .1".
    for (const Stored &f : c.expected)
        wanted[(std::string(f.name) + "    ").substr(0, 4) + "." + std::to_string(f.extension)] =
            zumf_test::Hex(Joined(f.contents_of)) + (f.read_only ? " read-only" : "");
    // Comparing whole maps finds a missing file, a surplus one, wrong contents and a wrong
    // attribute in a single check.
    EXPECT_EQ(seen, wanted) << report.Describe();
}

// GoogleTest finds these overloads through the parameter's namespace, so they must stay in the
// same one as Medium and Case.
void PrintTo(const Medium &m, std::ostream *os) { *os << m.name; }
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Gives names such as Nvram16_RenameAfterADeleteInFront. GoogleTest requires them to be unique
// within a suite and made of letters, digits and underscores, which binds the name fields of both
// tables.
std::string Name(const ::testing::TestParamInfo<std::tuple<Medium, Case>> &info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

// Runs every case on each of the four media.
INSTANTIATE_TEST_SUITE_P(Table, HandlePositionTest, ::testing::Combine(::testing::ValuesIn(kMedia),
                                                                       ::testing::ValuesIn(kCases)),
                         Name);
// Restricted to the EPROM row, the only medium here that supports add files.
INSTANTIATE_TEST_SUITE_P(AddFiles, HandlePositionTest, ::testing::Combine(::testing::Values(kMedia[3]),
                                                                          ::testing::ValuesIn(kAddFileCases)),
                         Name);

}  // namespace
