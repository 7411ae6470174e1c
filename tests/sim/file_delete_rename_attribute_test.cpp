// SPDX-License-Identifier: MIT
// Delete, attribute and rename of files in the current directory.
#include "file_ops_fixture.h"

namespace {

using namespace file_ops;

// ---- Delete, attribute, rename ---------------------------------------------------------------------

TEST_P(FileOpsTest, DeleteKeepsTheOtherEntriesInOrderAndFreesThePages) {
    // A lies on page 1, B on pages 2 and 3 (28 + 12 bytes) and C on page 4, so deleting B leaves a
    // gap in both the directory and the page bitmap.
    Fs fs(GetParam(), 0x06);
    ASSERT_READY(fs);
    ASSERT_EQ(fs.Write("A", 1, Text(10)), 10);
    ASSERT_EQ(fs.Write("B", 1, Text(40)), 40);
    ASSERT_EQ(fs.Write("C", 1, Text(5)), 5);

    ASSERT_EQ(fs.Delete("b", 1), 1);
    ImageReport report = fs.Image();
    ASSERT_TRUE(report.ok()) << report.Describe();  // B's pages 2 and 3 are no longer marked
    ASSERT_EQ(report.root.files.size(), 2u);
    EXPECT_EQ(report.root.files[0].name, "A   ");
    EXPECT_EQ(report.root.files[1].name, "C   ");
    // One 7-byte entry fewer than the full 29 bytes: C's entry has moved up to close the gap.
    EXPECT_EQ(fs.PacketOn(0).size(), 22u);
    EXPECT_EQ(fs.PacketOn(0).back(), 0);
    EXPECT_EQ(fs.Read("B", 1).first, ZUMF_FS_NOT_FOUND);
    EXPECT_EQ(fs.Read("C", 1).second, Text(5));

    // The freed pages are the lowest free ones again.
    ASSERT_EQ(fs.Write("D", 1, Text(30)), 30);
    report = fs.Image();
    ASSERT_NE(FileIn(report.root, "D", 1), nullptr);
    // Thirty bytes need two pages, exactly the gap B left, so the chain does not go past C.
    EXPECT_EQ(FileIn(report.root, "D", 1)->pages, (std::vector<int>{2, 3}));
}

TEST_P(FileOpsTest, DeletingTheOnlyEntryOfALaterPageUnlinksIt) {
    Fs fs(GetParam(), 0x06);
    ASSERT_READY(fs);
    // Three entries fill page 0. The fourth file puts its data on page 4 and its entry on a new
    // directory page, 5.
    for (const char *name : {"A", "B", "C", "D"}) ASSERT_EQ(fs.Write(name, 1, {7}), 1);
    ImageReport report = fs.Image();
    ASSERT_EQ(report.root.pages, (std::vector<int>{0, 5})) << report.Describe();

    ASSERT_EQ(fs.Delete("D", 1), 1);
    report = fs.Image();
    ASSERT_TRUE(report.ok()) << report.Describe();  // pages 4 and 5 free again
    EXPECT_EQ(report.root.pages, (std::vector<int>{0}));
    // Page 0 must stop pointing to page 5, or the directory would run on into a freed page.
    EXPECT_EQ(fs.PacketOn(0).back(), 0);
    EXPECT_EQ(report.root.files.size(), 3u);
}

TEST_P(FileOpsTest, AttributeProtectsAFileUntilCleared) {
    if (GetParam() == Driver::Network) GTEST_SKIP() << "traffic test: the trace is in the server's process";
    Fs fs(GetParam(), 0x06);
    ASSERT_READY(fs);
    ASSERT_EQ(fs.Write("KEEP", 3, Text(3)), 3);

    ASSERT_EQ(fs.Attribute("keep", 3, 1), 1);
    ImageReport report = fs.Image();
    ASSERT_NE(FileIn(report.root, "KEEP", 3), nullptr);
    EXPECT_TRUE(FileIn(report.root, "KEEP", 3)->attribute);

    // The same attribute again writes nothing.
    const Bytes before = fs.Memory();
    // Drops the traffic of the calls before, so the search below sees only what the repeated call
    // sent.
    fs.bus.ClearTrace();
    EXPECT_EQ(fs.Attribute("KEEP", 3, 1), 1);
    EXPECT_EQ(transport_test::FindWritten(fs.bus.Trace(), 0x0F), -1);
    EXPECT_EQ(fs.Memory(), before);

    // The attribute blocks the delete but not the read, and clearing it is enough to make the same
    // delete succeed.
    EXPECT_EQ(fs.Delete("KEEP", 3), ZUMF_FS_READ_ONLY);
    EXPECT_EQ(fs.Read("KEEP", 3).second, Text(3));  // a read-only file still reads
    ASSERT_EQ(fs.Attribute("KEEP", 3, 0), 1);
    EXPECT_EQ(fs.Delete("KEEP", 3), 1);
    report = fs.Image();
    EXPECT_TRUE(report.ok() && report.root.files.empty()) << report.Describe();
}

TEST_P(FileOpsTest, RenameChangesTheEntryAndClosesTheHandle) {
    Fs fs(GetParam(), 0x06);
    ASSERT_READY(fs);
    ASSERT_EQ(fs.Write("OLD", 4, Text(33)), 33);
    // This name is needed at the end, where a rename has to collide with it.
    ASSERT_EQ(fs.Write("TAKN", 9, Text(2)), 2);
    ASSERT_EQ(fs.Attribute("OLD", 4, 1), 1);

    int16_t fh = fs.Open("OLD", 4);
    ASSERT_GE(fh, 0);
    Bytes to = EntryFor("new", 5);
    // The rename works although the file is read-only, and it uses up the handle: closing it
    // afterwards reports a bad handle.
    ASSERT_EQ(QXReNameFile(fs.h(), fs.sb(), fh, to.data()), 1);
    EXPECT_EQ(QXCloseFile(fs.h(), fs.sb(), fh), ZUMF_FS_BAD_FILE_HANDLE);

    const ImageReport report = fs.Image();
    ASSERT_TRUE(report.ok()) << report.Describe();
    EXPECT_EQ(FileIn(report.root, "OLD", 4), nullptr);
    const zumf_test::ImageFile *renamed = FileIn(report.root, "NEW", 5);
    ASSERT_NE(renamed, nullptr) << report.Describe();
    // Only the directory entry changes; the contents and the attribute stay with the file.
    EXPECT_EQ(renamed->contents, Text(33));
    EXPECT_TRUE(renamed->attribute);  // still read-only
    EXPECT_EQ(fs.Delete("NEW", 5), ZUMF_FS_READ_ONLY);

    // Renaming onto an existing name fails and gives the handle back.
    fh = fs.Open("NEW", 5);
    ASSERT_GE(fh, 0);
    Bytes taken = EntryFor("TAKN", 9);
    EXPECT_EQ(QXReNameFile(fs.h(), fs.sb(), fh, taken.data()), ZUMF_FS_EXISTS);
    // A failed rename also ends the handle, so a caller has to open the file again before another
    // try.
    EXPECT_EQ(QXCloseFile(fs.h(), fs.sb(), fh), ZUMF_FS_BAD_FILE_HANDLE);
}

}  // namespace
