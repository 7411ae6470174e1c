// SPDX-License-Identifier: MIT
// A name whose first byte is 0 (the mark of a free open-file record) is refused with -14 by every
// call that takes a name, before any bus traffic, and the device image stays as it was.
#include <functional>

#include "transport_fixture.h"

namespace transport_test {
namespace {

using zumf_test::FileEntryRecord;

struct NameCase {
    const char *name;
    bool eprom;  // add files: an EPROM device inside a program job
    // The call with a name whose first byte is 0; open_handle is a handle open on file "AB".
    std::function<int16_t(int32_t, uint8_t *, int16_t open_handle, uint8_t *bad_entry)> call;
};

// A FileEntry "\0AB " with the given extension.
Bytes BadEntry(int extension) {
    Bytes e = FileEntryRecord("XAB", extension);
    e[ZUMF_FILE_ENTRY_NAME] = 0;
    return e;
}
// A DirectoryPath from the root holding the names, one of them "\0AB ".
Bytes PathWithBadName(int names, int bad_at) {
    Bytes p(2 + 4 * static_cast<size_t>(names), ' ');
    p[ZUMF_DIRECTORY_PATH_COUNT] = static_cast<uint8_t>(names);
    p[ZUMF_DIRECTORY_PATH_REFERENCE] = '\\';
    for (int i = 0; i < names; ++i) {
        uint8_t *n = p.data() + ZUMF_DIRECTORY_PATH_NAMES + 4 * i;
        n[0] = i == bad_at ? 0 : 'D';
        n[1] = 'I';
        n[2] = 'R';
    }
    return p;
}

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

using NameCheckTest = TransportCaseTest<NameCase>;

TEST_P(NameCheckTest, FirstByteZeroIsRefusedWithoutTraffic) {
    const NameCase &c = TestCase();
    const DeviceSpec device = Device(c.eprom ? 0x0B : 0x0C, 0x1400);
    Start({device});
    if (c.eprom) {
        ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    }
    ASSERT_EQ(QXFormat(bus.handle, bus.sb()), ZUMF_OK);
    Bytes dir = {'D', 'I', 'R', ' '};
    ASSERT_EQ(QXDirectoryMR(bus.handle, bus.sb(), 0, dir.data()), ZUMF_OK);
    Bytes ab = FileEntryRecord("AB", c.eprom ? 100 : 1);
    int16_t space = 0;
    const int16_t created = QXCreateFile(bus.handle, bus.sb(), &space, ab.data());
    ASSERT_GE(created, 0);
    Bytes data = {1, 2, 3};
    if (c.eprom) {
        ASSERT_EQ(QXWriteAddFile(bus.handle, bus.sb(), created, 1, 0, data.data(), 3), 3);
        ASSERT_EQ(QXCloseFile(bus.handle, bus.sb(), created), ZUMF_OK);
    } else {
        ASSERT_EQ(QXWriteFile(bus.handle, bus.sb(), created, data.data(), 3), 3);
    }
    const int16_t open = QXOpenFile(bus.handle, bus.sb(), ab.data());
    ASSERT_GE(open, 0);

    const Bytes memory = MemoryOf(bus, device.rom);
    const Bytes status = StatusOf(bus, device.rom);
    const std::vector<uint8_t> state = bus.state;
    bus.ClearTrace();
    Bytes bad = BadEntry(c.eprom ? 100 : 1);
    EXPECT_EQ(c.call(bus.handle, bus.sb(), open, bad.data()), ZUMF_FS_BAD_NAME);
    const auto traffic = zumf_test::Summarise(bus.Trace());
    EXPECT_EQ(traffic.resets, 0);
    EXPECT_EQ(traffic.bytes, 0);
    EXPECT_EQ(traffic.bits, 0);
    EXPECT_EQ(Difference(MemoryOf(bus, device.rom), memory), "");
    EXPECT_EQ(Difference(StatusOf(bus, device.rom), status), "");
    EXPECT_EQ(bus.state, state) << "the refused call changed the state buffer";

    // Nothing was handed out: the next create of a sound name gets a handle that writes.
    Bytes next = FileEntryRecord("CD", 1);
    const int16_t h = QXCreateFile(bus.handle, bus.sb(), &space, next.data());
    ASSERT_GE(h, 0);
    EXPECT_EQ(QXWriteFile(bus.handle, bus.sb(), h, data.data(), 3), 3);
}

const NameCase kNameCases[] = {
    {"Create", false,
     [](int32_t h, uint8_t *sb, int16_t, uint8_t *e) {
         int16_t space = 0;
         return QXCreateFile(h, sb, &space, e);
     }},
    {"Open", false, [](int32_t h, uint8_t *sb, int16_t, uint8_t *e) { return QXOpenFile(h, sb, e); }},
    {"Delete", false, [](int32_t h, uint8_t *sb, int16_t, uint8_t *e) { return QXDeleteFile(h, sb, e); }},
    {"Attribute", false, [](int32_t h, uint8_t *sb, int16_t, uint8_t *e) { return QXAttribute(h, sb, 1, e); }},
    {"RenameNewName", false,
     [](int32_t h, uint8_t *sb, int16_t open, uint8_t *e) { return QXReNameFile(h, sb, open, e); }},
    {"DirectoryMake", false, [](int32_t h, uint8_t *sb, int16_t, uint8_t *e) { return QXDirectoryMR(h, sb, 0, e); }},
    {"DirectoryRemove", false,
     [](int32_t h, uint8_t *sb, int16_t, uint8_t *e) { return QXDirectoryMR(h, sb, 1, e); }},
    {"ChangeDirectoryFirstName", false,
     [](int32_t h, uint8_t *sb, int16_t, uint8_t *) {
         Bytes p = PathWithBadName(1, 0);
         return QXChangeDirectory(h, sb, 0, p.data());
     }},
    {"ChangeDirectoryLaterName", false,
     [](int32_t h, uint8_t *sb, int16_t, uint8_t *) {
         Bytes p = PathWithBadName(3, 2);
         return QXChangeDirectory(h, sb, 0, p.data());
     }},
    {"CreateAddFile", true,
     [](int32_t h, uint8_t *sb, int16_t, uint8_t *e) {
         int16_t space = 0;
         return QXCreateFile(h, sb, &space, e);
     }},
    {"OpenAddFile", true, [](int32_t h, uint8_t *sb, int16_t, uint8_t *e) { return QXOpenFile(h, sb, e); }},
    {"TerminateAddFile", true, [](int32_t h, uint8_t *sb, int16_t, uint8_t *e) { return QXTerminateAddFile(h, sb, e); }},
    {"DeleteAddFile", true, [](int32_t h, uint8_t *sb, int16_t, uint8_t *e) { return QXDeleteFile(h, sb, e); }},
};
INSTANTIATE_TEST_SUITE_P(Table, NameCheckTest,
                         ::testing::Combine(::testing::Values(zumf_test::Driver::Fallback), ::testing::ValuesIn(kNameCases)),
                         CaseParamName<NameCase>);

}  // namespace
}  // namespace transport_test
