// SPDX-License-Identifier: MIT
// Bus files: parse errors name the file and line, semantic errors the line of the device, unknown keys
// survive a save, and saves replace the file atomically.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "skeinsim_test_util.h"

namespace {

using namespace skeinsim_test;
using skeinsim::BusFileData;

// Loads and saves bus files in a temporary folder, and checks how the folder is chosen and how two
// sets of changes to a device are merged. Load() writes a text to path_ and returns the loader's
// error, or an empty string on success, so a test can compare the result directly. Bad texts come
// from a table that gives the expected line and a word of the message. The save tests read the
// file or its folder back, while the directory and merge tests need no file at all.
class BusFileTest : public ::testing::Test {
  protected:
    // path_ is built from dir_, so dir_ must stay declared first.
    BusFileTest() : dir_(TempDir()), path_(dir_ + "/bus3.json") {}
    ~BusFileTest() override {
        std::error_code ec;
        // Removing entries needs write permission on the folder, so the owner's rights are
        // restored first. The error_code overloads report failure without throwing, which matters
        // in a destructor.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    // A load that failed without setting a message would look like success here; the bad-file test
    // catches that by requiring a non-empty error.
    std::string Load(const std::string &text, BusFileData *data) {
        WriteText(path_, text);
        std::string error;
        return skeinsim::LoadBusFile(path_, data, &error) ? std::string() : error;
    }
    std::string dir_, path_;
};

// A ROM the loader accepts, so a row built around it fails for the defect it shows and not for its
// ROM.
const std::string kGoodRom = skeinsim::RomToHex(Rom(0x0C, 0x3C0A0027));

// One malformed text, the line its error must name, counted from 1, and a piece of text the
// message must contain.
struct BadFile {
    const char *name;
    std::string text;
    int line;
    const char *mentions;
};

// BusFileTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class BadBusFileTest : public BusFileTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadBusFileTest, NamesFileAndLine) {
    const BadFile &c = GetParam();
    BusFileData data;
    // A marker in the output structure; if it is still there after the failed load, the loader did
    // not clear or replace the data.
    data.extra["untouched"] = true;
    std::string error = Load(c.text, &data);
    ASSERT_FALSE(error.empty());
    // rfind() with position 0 can match only at the start, so the message must begin with the path
    // and line.
    EXPECT_EQ(error.rfind(path_ + ":" + std::to_string(c.line) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_TRUE(data.extra.contains("untouched"));  // output left alone on failure
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadBusFileTest,
    ::testing::Values(
        BadFile{"MissingBrace", "{\"devices\": [\n  {\"rom\": \"" + kGoodRom + "\"\n  ]\n}\n", 3, "syntax error"},
        BadFile{"TrailingGarbage", "{\"devices\": []}\nxyz\n", 2, "syntax error"},
        BadFile{"NotAnObject", "[1, 2]\n", 1, "devices"},
        BadFile{"DevicesNotArray", "{\n \"devices\": 5\n}\n", 2, "not an array"},
        BadFile{"RomNotHex",
                "{\"devices\": [\n {\"rom\": \"" + kGoodRom + "\"},\n {\"alarm\": true,\n  \"rom\": \"0C5E27000A3C00ZZ\"}\n]}\n", 4,
                "16 hex digits"},
        BadFile{"RomTooShort", "{\"devices\": [\n {\"rom\": \"0C5E\"}\n]}\n", 2, "16 hex digits"},
        BadFile{"BadCrc", "{\"devices\": [\n {\"rom\": \"" + kGoodRom + "\"},\n\n {\"rom\": \"0C5E27000A3C0000\"}\n]}\n", 4,
                "CRC"},
        BadFile{"OddMemory", "{\"devices\": [\n {\"rom\": \"" + kGoodRom + "\",\n  \"memory\": \"ABC\"}\n]}\n", 3, "odd"},
        BadFile{"BadStatusDigit", "{\"devices\": [\n {\"rom\": \"" + kGoodRom + "\",\n  \"status\": \"FG\"}\n]}\n", 3, "hex"},
        BadFile{"AlarmNotBool", "{\"devices\": [\n {\"rom\": \"" + kGoodRom + "\", \"alarm\": 1}\n]}\n", 2, "alarm"},
        BadFile{"NoRom", "{\"devices\": [\n {\"alarm\": false}\n]}\n", 2, "rom"},
        BadFile{"Duplicate", "{\"devices\": [\n {\"rom\": \"" + kGoodRom + "\"},\n {\"rom\": \"" + kGoodRom + "\"}\n]}\n", 3,
                "twice"},
        BadFile{"RealTimeNotBool", "{\"devices\": [],\n \"real_time\": \"yes\"}\n", 2, "real_time"}),
    [](const ::testing::TestParamInfo<BadFile> &info) { return std::string(info.param.name); });

TEST_F(BusFileTest, LoadsDevicesAndTheirLines) {
    BusFileData data;
    std::string rom2 = skeinsim::RomToHex(Rom(0x09, 1));
    ASSERT_EQ(Load("{\"devices\": [\n {\"rom\": \"" + kGoodRom + "\", \"memory\": \"00a1FF\"},\n {\"rom\": \"" +
                       rom2 + "\",\n  \"status\": \"7F\", \"alarm\": true}\n]}\n",
                   &data),
              "");
    ASSERT_EQ(data.devices.size(), 2u);
    EXPECT_EQ(skeinsim::RomToHex(data.devices[0].rom), kGoodRom);
    // Lower-case hex digits are accepted on load.
    EXPECT_EQ(data.devices[0].memory, (std::vector<uint8_t>{0x00, 0xA1, 0xFF}));
    EXPECT_TRUE(data.devices[0].has_memory);
    // The flag tells an absent key from one that is present.
    EXPECT_FALSE(data.devices[0].has_status);
    EXPECT_FALSE(data.devices[0].alarm);
    EXPECT_EQ(data.devices[0].line, 2);
    EXPECT_EQ(data.devices[1].status, (std::vector<uint8_t>{0x7F}));
    EXPECT_TRUE(data.devices[1].alarm);
    EXPECT_EQ(data.devices[1].line, 3);
}

TEST_F(BusFileTest, UnknownKeysSurviveASave) {
    BusFileData data;
    // Unknown keys are placed both in the device and at the top level; the two are kept in
    // separate extra members.
    ASSERT_EQ(Load("{\"devices\": [{\"rom\": \"" + kGoodRom +
                       "\", \"counters\": [1, 2, 3], \"faults\": {\"copy_fails\": true}}], \"note\": \"kept\"}",
                   &data),
              "");
    // The loaded device had no memory key, so the flag is set together with the bytes.
    data.devices[0].has_memory = true;
    data.devices[0].memory = {0xDE, 0xAD};
    std::string error;
    ASSERT_TRUE(skeinsim::SaveBusFile(path_, data, &error)) << error;
    nlohmann::json saved = nlohmann::json::parse(ReadText(path_));
    EXPECT_EQ(saved["note"], "kept");
    EXPECT_EQ(saved["devices"][0]["counters"], nlohmann::json::parse("[1, 2, 3]"));
    EXPECT_EQ(saved["devices"][0]["faults"]["copy_fails"], true);
    EXPECT_EQ(saved["devices"][0]["memory"], "DEAD");
    EXPECT_EQ(saved["devices"][0]["rom"], kGoodRom);

    // Loading the saved file again checks that the loader takes back what the saver wrote, with
    // the unknown keys still under extra.
    BusFileData again;
    ASSERT_TRUE(skeinsim::LoadBusFile(path_, &again, &error)) << error;
    EXPECT_EQ(again.devices[0].memory, data.devices[0].memory);
    EXPECT_EQ(again.devices[0].extra, data.devices[0].extra);
    EXPECT_EQ(again.extra, data.extra);
}

TEST_F(BusFileTest, SaveReplacesTheFileWholeAndLeavesNoTemporary) {
    BusFileData data;
    data.devices.push_back(Record(Rom(0x0C, 1), std::vector<uint8_t>(8192, 0x5A)));
    std::string error;
    // A file must exist beforehand, or there would be no earlier inode to compare with.
    WriteText(path_, "old");
    struct stat before{};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    ASSERT_TRUE(skeinsim::SaveBusFile(path_, data, &error)) << error;
    struct stat after{};
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
#ifndef _WIN32  // the Windows C runtime has no inode numbers (st_ino is 0)
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed into place, not rewritten in place
#endif
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
        (void)entry;
        ++files;
    }
    // The folder belongs to this test, so one entry means just the bus file is there; a leftover
    // temporary would make it two.
    EXPECT_EQ(files, 1u);
}

TEST_F(BusFileTest, FailedSaveIsReportedAndLeavesNothingBehind) {
    // A regular file cannot contain another, so saving below it fails whatever rights the user
    // has.
    WriteText(dir_ + "/blocker", "a file where the folder should be");
    BusFileData data;
    data.devices.push_back(Record(Rom(0x0C, 1)));
    std::string error, path = dir_ + "/blocker/bus0.json";
    EXPECT_FALSE(skeinsim::SaveBusFile(path, data, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    // The failed save must not have replaced or changed the file that stood in its way.
    EXPECT_EQ(ReadText(dir_ + "/blocker"), "a file where the folder should be");
}

TEST_F(BusFileTest, MissingFileIsReported) {
    BusFileData data;
    std::string error;
    EXPECT_FALSE(skeinsim::LoadBusFile(dir_ + "/bus9.json", &data, &error));
    EXPECT_NE(error.find("bus9.json"), std::string::npos);
}

#ifndef _WIN32
// Saves in a folder other users may write: a name planted at the temporary file's place (the
// name a save used to take, bus3.json.tmp.<pid>) is never written through, one-off and kept
// temporary alike, and the bus file itself may not be another user's symbolic link.
TEST_F(BusFileTest, SaveNeverWritesThroughAPlantedName) {
    const std::string victim = dir_ + "/victim";
    WriteText(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), (path_ + ".tmp." + std::to_string(getpid())).c_str()), 0);
    BusFileData data;
    data.devices.push_back(Record(Rom(0x0C, 1), {1, 2}));
    std::string error;
    ASSERT_TRUE(skeinsim::SaveBusFile(path_, data, &error)) << error;
    std::vector<skeinsim::DeviceEntryText> entries(1);
    entries[0].Update(data.devices[0]);
    for (int save = 0; save < 2; ++save)
        ASSERT_TRUE(skeinsim::SaveBusFileEntries(path_, entries, nlohmann::json::object(), &error, true)) << error;
    EXPECT_EQ(ReadText(victim), "precious");
    BusFileData again;
    ASSERT_TRUE(skeinsim::LoadBusFile(path_, &again, &error)) << error;
    EXPECT_EQ(again.devices.size(), 1u);
    skeinsim::RemoveBusFileTemp(path_);
}

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;

TEST_F(BusFileTest, BusFileThatIsAnotherUsersSymlinkIsNotSaved) {
    if (geteuid() != 0) GTEST_SKIP() << "making a link of another user takes root";
    const std::string victim = dir_ + "/victim";
    WriteText(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
    ASSERT_EQ(lchown(path_.c_str(), kOtherUser, kOtherGroup), 0);
    BusFileData data;
    data.devices.push_back(Record(Rom(0x0C, 1)));
    std::string error;
    EXPECT_FALSE(skeinsim::SaveBusFile(path_, data, &error));
    EXPECT_NE(error.find("symbolic link owned by another user"), std::string::npos) << error;
    EXPECT_EQ(ReadText(victim), "precious");
    struct stat st {};
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A shared bus file (group-writable, of a shared group) stays so after a save, whatever the
// saver's umask.
TEST_F(BusFileTest, SaveKeepsTheModeAndGroup) {
    WriteText(path_, "{\"devices\": []}");
    // As root a group of another user; otherwise the user's own group stands in.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path_.c_str(), static_cast<uid_t>(-1), kOtherGroup), 0);
    }
    ASSERT_EQ(chmod(path_.c_str(), 0664), 0);
    struct stat before {};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    const mode_t saved_umask = umask(077);
    BusFileData data;
    data.devices.push_back(Record(Rom(0x0C, 1)));
    std::string error;
    const bool one_off = skeinsim::SaveBusFile(path_, data, &error);
    struct stat after {};
    stat(path_.c_str(), &after);
    std::vector<skeinsim::DeviceEntryText> entries(1);
    entries[0].Update(data.devices[0]);
    const bool kept = skeinsim::SaveBusFileEntries(path_, entries, nlohmann::json::object(), &error, true) &&
                      skeinsim::SaveBusFileEntries(path_, entries, nlohmann::json::object(), &error, true);
    umask(saved_umask);
    ASSERT_TRUE(one_off && kept) << error;
    EXPECT_EQ(after.st_mode & 07777, 0664u);
    EXPECT_EQ(after.st_gid, before.st_gid);
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0664u);
    EXPECT_EQ(after.st_gid, before.st_gid);
    skeinsim::RemoveBusFileTemp(path_);
}

// What is not a regular file, or is too large, is refused at once with its reason: a FIFO would
// block the load for good, /dev/zero never end.
TEST_F(BusFileTest, OnlyARegularFileOfBoundedSizeLoads) {
    const std::string fifo = dir_ + "/fifo.json", big = dir_ + "/big.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    WriteText(big, "{");
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(skeinsim::kMaxBusFileSize + 1)), 0);
    const struct {
        std::string path;
        const char *reason;
    } cases[] = {{fifo, "not a regular file"}, {"/dev/zero", "not a regular file"}, {dir_, "not a regular file"},
                 {big, "larger than a bus file may be (16 MiB)"}};
    for (const auto &c : cases) {
        BusFileData data;
        std::string error;
        EXPECT_FALSE(skeinsim::LoadBusFile(c.path, &data, &error)) << c.path;
        EXPECT_EQ(error, c.path + ":0: " + c.reason);
    }
}
#endif

// A null pointer means the variable is unset, while "" means set but empty. The pointers are not
// owned, so the strings behind them must outlive the cases.
struct DirCase {
    const char *name;
    const char *skeinsim_dir;
    const char *xdg;
    const char *home;
    const char *expected;
};

class BusDirectoryTest : public ::testing::TestWithParam<DirCase> {};

TEST_P(BusDirectoryTest, FollowsTheEnvironment) {
    const DirCase &c = GetParam();
    // Each case sets or unsets all three variables, so values left by an earlier case in the same
    // process do not affect it.
    auto set = [](const char *name, const char *value) { value ? setenv(name, value, 1) : unsetenv(name); };
    set("SKEINSIM_DIR", c.skeinsim_dir);
    set("XDG_STATE_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(skeinsim::BusDirectory(), c.expected);
    EXPECT_EQ(skeinsim::BusFilePath(4), std::string(c.expected) + "/bus4.json");
}

#ifdef _WIN32
// Without SKEINSIM_DIR the folder is below %LOCALAPPDATA%, whatever XDG_STATE_HOME and HOME say.
const std::string kLocalAppData = std::getenv("LOCALAPPDATA") ? std::getenv("LOCALAPPDATA") : ".";
// Kept at namespace scope because the cases below hold its c_str() pointer.
const std::string kWindowsDefault = kLocalAppData + "\\zumf32\\sim";
INSTANTIATE_TEST_SUITE_P(
    Environments, BusDirectoryTest,
    ::testing::Values(DirCase{"SimDir", "/s", "/x", "/h", "/s"},
                      DirCase{"LocalAppData", nullptr, "/x", "/h", kWindowsDefault.c_str()},
                      DirCase{"EmptySimDir", "", "/x", "/h", kWindowsDefault.c_str()}),
    [](const ::testing::TestParamInfo<DirCase> &info) { return std::string(info.param.name); });
#else
// SKEINSIM_DIR comes first and is used as it stands. Next is XDG_STATE_HOME with /zumf32/sim
// added, then HOME with /.local/state/zumf32/sim. An empty SKEINSIM_DIR counts as unset.
INSTANTIATE_TEST_SUITE_P(
    Environments, BusDirectoryTest,
    ::testing::Values(DirCase{"SimDir", "/s", "/x", "/h", "/s"}, DirCase{"Xdg", nullptr, "/x", "/h", "/x/zumf32/sim"},
                      DirCase{"EmptySimDir", "", "/x", "/h", "/x/zumf32/sim"},
                      DirCase{"Home", nullptr, nullptr, "/h", "/h/.local/state/zumf32/sim"}),
    [](const ::testing::TestParamInfo<DirCase> &info) { return std::string(info.param.name); });
#endif

// A session's changes to a device merged into the record another process left in the file: what
// each side changed survives, and where both changed the same thing the file's (later) value stands.
TEST(MergeDeviceChanges, KeepsWhatEachSideChanged) {
    const RomBytes rom = Rom(0x1A, 0x77);
    // The common starting point: both sides are copies of it, and a change is whatever differs
    // from it.
    DeviceRecord base = Record(rom, {1, 2, 3, 4});
    // A braced list of pairs that each begin with a string becomes a JSON object; the plain
    // numbers on the next line become an array.
    base.extra["faults"] = {{"copy_fails", 3}, {"flip_rate", 0.5}};
    base.extra["counters"] = {0, 0};
    // ours is the session's edit, theirs the edit found in the file. Both, like expected, are
    // applied to separate copies of base.
    struct Case {
        const char *name;
        std::function<void(DeviceRecord *)> ours, theirs;
        std::function<void(DeviceRecord *)> expected;  // applied to base
    };
    // Memory merges byte by byte: {9, 2, 3, 4} from the session and {1, 2, 3, 7} from the file
    // give {9, 2, 3, 7}. If the file has shortened the memory, its length and its byte stand. A
    // key the file removed stays removed, even when the session changed something inside it.
    const std::vector<Case> cases = {
        {"DifferentBytes", [](DeviceRecord *r) { r->memory[0] = 9; }, [](DeviceRecord *r) { r->memory[3] = 7; },
         [](DeviceRecord *r) { r->memory = {9, 2, 3, 7}; }},
        {"SameByteTheFileWins", [](DeviceRecord *r) { r->memory[1] = 8; }, [](DeviceRecord *r) { r->memory[1] = 5; },
         [](DeviceRecord *r) { r->memory[1] = 5; }},
        {"FileShortenedMemory", [](DeviceRecord *r) { r->memory[0] = 9; }, [](DeviceRecord *r) { r->memory = {6}; },
         [](DeviceRecord *r) { r->memory = {6}; }},
        {"AlarmAndMemory", [](DeviceRecord *r) { r->memory[2] = 0; }, [](DeviceRecord *r) { r->alarm = true; },
         [](DeviceRecord *r) {
             r->memory[2] = 0;
             r->alarm = true;
         }},
        {"NestedKeys", [](DeviceRecord *r) { r->extra["faults"]["copy_fails"] = 2; },
         [](DeviceRecord *r) { r->extra["faults"]["flip_rate"] = 0.1; },
         [](DeviceRecord *r) {
             // Objects are merged key by key, so the two changes inside faults both survive;
             // taking one side's whole object would lose the other's.
             r->extra["faults"]["copy_fails"] = 2;
             r->extra["faults"]["flip_rate"] = 0.1;
         }},
        {"FileClearedFaults", [](DeviceRecord *r) { r->extra["faults"]["copy_fails"] = 2; },
         [](DeviceRecord *r) { r->extra.erase("faults"); }, [](DeviceRecord *r) { r->extra.erase("faults"); }},
        {"SessionAddedKey", [](DeviceRecord *r) { r->extra["counters"] = {1, 0}; },
         [](DeviceRecord *r) { r->extra["note"] = "mine"; },
         [](DeviceRecord *r) {
             r->extra["counters"] = {1, 0};
             r->extra["note"] = "mine";
         }},
    };
    for (const Case &c : cases) {
        DeviceRecord ours = base, theirs = base, expected = base;
        c.ours(&ours);
        c.theirs(&theirs);
        c.expected(&expected);
        // The result is written into theirs, the record from the file; base and ours are inputs.
        skeinsim::MergeDeviceChanges(base, ours, &theirs);
        EXPECT_TRUE(skeinsim::SameDeviceState(theirs, expected))
            << c.name << ": " << skeinsim::RomToHex(theirs.rom) << " memory " << theirs.memory.size() << " extra "
            << theirs.extra.dump() << " alarm " << theirs.alarm;
    }
}

}  // namespace
