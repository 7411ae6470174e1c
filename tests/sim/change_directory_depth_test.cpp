// SPDX-License-Identifier: MIT
// QXChangeDirectory takes a path record of any number of names: "." and ".." keep the depth
// down, and only a directory more than ten levels below the root is refused. A refused change
// leaves the current directory as it was.
#include <string>
#include <vector>

#include "transport_fixture.h"

namespace transport_test {
namespace {

// A case starts with D1\D2 as the current directory. After a refusal reached must therefore be
// that start, and after a success the normalised path without "." and "..".
struct DepthCase {
    const char *name;
    std::vector<std::string> names;  // from the root
    int16_t expected;
    std::vector<std::string> reached;  // current directory after the call
};

std::vector<std::string> Repeat(const std::string &name, int n) { return std::vector<std::string>(n, name); }
std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const std::vector<std::string> kTen = {"D1", "D2", "D3", "D4", "D5", "D6", "D7", "D8", "D9", "D10"};
const std::vector<std::string> kStart = {"D1", "D2"};

// Directory names are fixed fields of four characters filled up with spaces, so "D1" becomes "D1"
// and two spaces.
Bytes Name4(const std::string &n) {
    std::string padded = (n + "    ").substr(0, 4);
    return Bytes(padded.begin(), padded.end());
}

// GoogleTest finds this function by its argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const DepthCase &c, std::ostream *os) { *os << c.name; }

using ChangeDirectoryDepthTest = TransportCaseTest<DepthCase>;

// Builds the full ten-level tree, goes back to D1\D2, makes the change under test and then asks
// for the current directory, so both the result code and its effect are checked.
TEST_P(ChangeDirectoryDepthTest, OnlyTheDepthIsLimited) {
    const DepthCase &c = TestCase();
    const DeviceSpec device = Device(0x0C, 0x1500);
    Start({device});
    ASSERT_EQ(QXFormat(bus.handle, bus.sb()), ZUMF_OK);
    const auto cd = [this](const std::vector<std::string> &names) {
        // The record is sized by the number of names, with four spare zero bytes at the end. 255
        // names, the highest count its single count byte can hold, give 2 + 1020 + 4 = 1026 bytes.
        Bytes p(2 + 4 * names.size() + 4, 0);
        p[ZUMF_DIRECTORY_PATH_COUNT] = static_cast<uint8_t>(names.size());
        // The backslash makes the names count from the root and not from the current directory.
        p[ZUMF_DIRECTORY_PATH_REFERENCE] = '\\';
        for (size_t i = 0; i < names.size(); ++i) {
            const Bytes n = Name4(names[i]);
            std::copy(n.begin(), n.end(), p.begin() + ZUMF_DIRECTORY_PATH_NAMES + 4 * static_cast<long>(i));
        }
        return QXChangeDirectory(bus.handle, bus.sb(), 0, p.data());
    };
    // D1/D2/.../D10: the deepest a directory can lie.
    for (size_t depth = 0; depth < kTen.size(); ++depth) {
        // Each directory is created inside the current one, so the loop must step into it before
        // it makes the next.
        Bytes n = Name4(kTen[depth]);
        ASSERT_EQ(QXDirectoryMR(bus.handle, bus.sb(), 0, n.data()), ZUMF_OK) << kTen[depth];
        ASSERT_EQ(cd({kTen.begin(), kTen.begin() + static_cast<long>(depth) + 1}), ZUMF_OK);
    }
    // Starting two levels down makes a refused change visible: a call that had moved part of the
    // way, or back to the root, would end somewhere else.
    ASSERT_EQ(cd(kStart), ZUMF_OK);

    EXPECT_EQ(cd(c.names), c.expected);
    Bytes now(ZUMF_DIRECTORY_PATH_SIZE, 0);
    // With 1 as the third argument the call reads the current directory into the record; the
    // lambda above passes 0 to set it.
    ASSERT_EQ(QXChangeDirectory(bus.handle, bus.sb(), 1, now.data()), ZUMF_OK);
    std::vector<std::string> reached;
    for (int i = 0; i < now[ZUMF_DIRECTORY_PATH_COUNT]; ++i) {
        std::string n(now.begin() + ZUMF_DIRECTORY_PATH_NAMES + 4 * i, now.begin() + ZUMF_DIRECTORY_PATH_NAMES + 4 * i + 4);
        // Cuts the padding off again so that the names compare with the plain ones of the table.
        reached.push_back(n.substr(0, n.find_last_not_of(' ') + 1));
    }
    EXPECT_EQ(reached, c.reached);
}

// The long paths show that the number of names does not matter: 199 times "." and then D1 ends at
// depth 1. EleventhLevelAfterManyNames has 31 names but fails for its depth, 10 + 1 levels. In
// TenLevelsUpAndDownAgain the depth goes 10, 9, 10 and never passes the limit.
const DepthCase kDepthCases[] = {
    {"TenSelfNamesThenOne", Cat(Repeat(".", 10), {"D1"}), ZUMF_OK, {"D1"}},
    {"DownFiveUpFiveDownOne", Cat(Cat({"D1", "D2", "D3", "D4", "D5"}, Repeat("..", 5)), {"D1", "."}), ZUMF_OK, {"D1"}},
    {"TenLevelsThenSelf", Cat(kTen, {"."}), ZUMF_OK, kTen},
    {"TenLevelsUpAndDownAgain", Cat(kTen, {"..", "D10"}), ZUMF_OK, kTen},
    {"TwoHundredNames", Cat(Repeat(".", 199), {"D1"}), ZUMF_OK, {"D1"}},
    {"TwoHundredFiftyFiveNames", Repeat(".", 255), ZUMF_OK, {}},
    {"TenLevelsExactly", kTen, ZUMF_OK, kTen},
    // The other side: an eleventh level, however the path gets there.
    {"EleventhLevel", Cat(kTen, {"D11"}), ZUMF_FS_CHDIR_FAILED, kStart},
    {"EleventhLevelAfterManyNames", Cat(Cat(Repeat(".", 20), kTen), {"X"}), ZUMF_FS_CHDIR_FAILED, kStart},
    {"ParentOfTheRoot", Cat(Repeat(".", 12), {".."}), ZUMF_FS_CHDIR_FAILED, kStart},
};
INSTANTIATE_TEST_SUITE_P(Table, ChangeDirectoryDepthTest,
                         ::testing::Combine(::testing::Values(zumf_test::Driver::Fallback), ::testing::ValuesIn(kDepthCases)),
                         CaseParamName<DepthCase>);

}  // namespace
}  // namespace transport_test
