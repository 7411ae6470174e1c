// SPDX-License-Identifier: MIT
// Directory make, change and remove, and the depth limit.
#include "file_ops_fixture.h"

namespace {

using namespace file_ops;

// ---- Directories --------------------------------------------------------------------------------

TEST_P(FileOpsTest, DirectoriesAreMadeEnteredAndRemoved) {
    Fs fs(GetParam(), 0x06);
    ASSERT_READY(fs);
    ASSERT_EQ(fs.Write("TOP", 1, Text(4)), 4);  // page 1
    ASSERT_EQ(fs.Directory(kMake, "sub"), 1);    // page 2
    EXPECT_EQ(fs.Directory(kMake, "SUB"), ZUMF_FS_EXISTS);
    // The extension is part of the identity, and directories have one of their own, so the two
    // entries do not clash. This file takes page 3, which is why DEEP lands on page 4.
    EXPECT_EQ(fs.Write("SUB", 1, Text(1)), 1);  // a file may share a directory's name

    // A new directory's page names its parent in four padded characters and gives the parent's
    // first page, here ROOT and 0. DEEP below shows SUB and page 2 in the same places.
    EXPECT_EQ(fs.PacketOn(2), (Bytes{0xAA, 0x00, 'R', 'O', 'O', 'T', 0x00, 0x00}));
    ImageReport report = fs.Image();
    ASSERT_TRUE(report.ok()) << report.Describe();
    const zumf_test::ImageDirectory *sub = zumf_test::FindDirectory(report.root, "SUB");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->first_page, 2);
    // The entry of a directory carries a page count of 0, unlike a file, whose entry counts its
    // chain.
    EXPECT_EQ(sub->entry_pages, 0);

    ASSERT_EQ(fs.Cd('\\', {"SUB"}), 1);
    ASSERT_EQ(fs.Directory(kMake, "DEEP"), 1);  // page 4
    EXPECT_EQ(fs.PacketOn(4), (Bytes{0xAA, 0x00, 'S', 'U', 'B', ' ', 0x02, 0x00}));
    ASSERT_EQ(fs.Write("IN", 2, Text(50)), 50);
    EXPECT_EQ(fs.List(), (std::vector<std::string>{".   ", "..  ", "DEEP", "IN  "}));
    EXPECT_EQ(fs.Read("IN", 2).second, Text(50));
    EXPECT_EQ(fs.Read("TOP", 1).first, ZUMF_FS_NOT_FOUND);  // not in this directory

    ASSERT_EQ(fs.Cd('\\', {}), 1);
    // SUB still holds DEEP and IN, so it cannot be removed. Deleting it as a file is refused as a
    // bad name, so that its contents cannot be orphaned that way.
    EXPECT_EQ(fs.Directory(kRemove, "SUB"), ZUMF_FS_DIR_NOT_EMPTY);
    Bytes as_file = EntryFor("SUB", kDirectory);
    EXPECT_EQ(QXDeleteFile(fs.h(), fs.sb(), as_file.data()), ZUMF_FS_BAD_NAME);

    // A path that starts with '.' is followed from the current directory, one with '\\' from the
    // root. SUB has to be emptied from inside before its parent can remove it.
    ASSERT_EQ(fs.Cd('.', {"SUB"}), 1);
    ASSERT_EQ(fs.Delete("IN", 2), 1);
    ASSERT_EQ(fs.Directory(kRemove, "DEEP"), 1);
    ASSERT_EQ(fs.Cd('.', {".."}), 1);
    EXPECT_EQ(fs.Directory(kRemove, "NONE"), ZUMF_FS_NOT_FOUND);
    ASSERT_EQ(fs.Directory(kRemove, "SUB"), 1);

    report = fs.Image();
    ASSERT_TRUE(report.ok()) << report.Describe();
    EXPECT_TRUE(report.root.directories.empty());
    EXPECT_EQ(report.root.files.size(), 2u);
}

TEST_P(FileOpsTest, DirectoriesNestTenLevelsDeep) {
    Fs fs(GetParam(), 0x06);
    ASSERT_READY(fs);
    // Each level uses one page. After ten of them and the root, 5 of the 16 pages are free, so L11
    // is refused for its depth and not for lack of space. Files can still be written on the tenth
    // level.
    for (int level = 1; level <= 10; ++level) {
        const std::string name = "L" + std::to_string(level);
        ASSERT_EQ(fs.Directory(kMake, name), 1) << level;
        ASSERT_EQ(fs.Cd('.', {name}), 1) << level;
    }
    EXPECT_EQ(fs.Directory(kMake, "L11"), ZUMF_FS_DEPTH_LIMIT);
    ASSERT_EQ(fs.Write("LEAF", 1, Text(3)), 3);
    EXPECT_EQ(fs.Read("LEAF", 1).second, Text(3));
    const ImageReport report = fs.Image();
    EXPECT_TRUE(report.ok()) << report.Describe();
}

}  // namespace
