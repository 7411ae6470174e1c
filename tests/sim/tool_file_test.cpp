// SPDX-License-Identifier: MIT
// The zumf file commands, each run as its own process, on an NVRAM and an EPROM device of the
// simulated bus; device contents are checked in the simulator's bus file.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fs_image.h"
#include "sim_bus.h"
#include "zumf32.h"

namespace {

using zumf_test::Driver;
using zumf_test::MakeRom;
using zumf_test::ProcessResult;
using zumf_test::Rom;
using zumf_test::RomHex;
using zumf_test::SimBus;

// Exit status of a command that was understood but failed. A script line that cannot be parsed
// gives 2 instead, as the last job test checks.
constexpr int kExitFailed = 1;
constexpr size_t kPageSize = 32;

// The two ROMs differ in family code but are made from the same number, so a command must go by
// the whole ROM to reach the right device.
const Rom kNvram = MakeRom(0x0C, 0x0F11E5);
const Rom kEprom = MakeRom(0x0F, 0x0F11E5);

// Two file pages (37 bytes), with a zero byte and bytes above 0x7F.
const char kContentBytes[] = "Skein file\0 across two pages \xC3\xA9\xFF end.";
// The length is passed because the text holds a zero byte, where a plain conversion would stop;
// the 1 taken off is the terminator. In the literal, the space after \xFF matters: the "e" of
// "end" is a hex digit and would otherwise join the escape.
const std::string kContent(kContentBytes, sizeof kContentBytes - 1);

// The text is turned into unsigned bytes first, so that values above 0x7F compare equal even where
// char is signed.
bool Contains(const std::vector<uint8_t> &memory, const std::string &bytes) {
    const std::vector<uint8_t> wanted(bytes.begin(), bytes.end());
    return std::search(memory.begin(), memory.end(), wanted.begin(), wanted.end()) != memory.end();
}

// This process opens no session of its own. Each command is a separate process, so what one leaves
// for the next, and for the checks here, has to go through the bus file.
class ToolFileTest : public ::testing::TestWithParam<Driver> {
  protected:
    void SetUp() override {
        bus_ = std::make_unique<SimBus>(GetParam());
        bus_->Add(kNvram).Add(kEprom);
        bus_->Save();
    }

    // The tool's path goes in front as the program to run. The text in stdin_text is what a
    // command reads when its source is given as "-".
    ProcessResult Tool(std::vector<std::string> args, const std::string &stdin_text = "") const {
        args.insert(args.begin(), ZUMF_TOOL_PATH);
        return zumf_test::RunProgram(args, bus_->ProgramEnvironment(),
                                     stdin_text);
    }

    // Runs with --json; the output must parse whatever the exit status.
    nlohmann::json Json(std::vector<std::string> args, int expected_status = 0, const std::string &stdin_text = "") {
        // Inserted at the front, which moves the command's own name to args[1], the one used in
        // the message below.
        args.insert(args.begin(), "--json");
        ProcessResult r = Tool(args, stdin_text);
        EXPECT_EQ(r.status, expected_status) << args[1] << ": " << r.err;
        // With exceptions turned off, bad output gives a discarded value instead of a throw, so
        // the test can fail with the text it got.
        nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << r.out;
        return doc;
    }

    // Keeps the order of the listing, so callers also check where an entry stands. An empty dir
    // lists the root.
    std::vector<std::string> Names(const Rom &rom, const std::string &dir) {
        std::vector<std::string> names;
        const nlohmann::json listing = Json({"ls", RomHex(rom), dir});
        for (const auto &e : listing["entries"]) names.push_back(e["path"]);
        return names;
    }

    // Returns the full path, so the call can stand right where a command or a script needs a file
    // name.
    std::string HostFile(const std::string &name, const std::string &content) const {
        const std::string path = bus_->dir() + "/" + name;
        zumf_test::WriteFile(path, content);
        return path;
    }

    std::unique_ptr<SimBus> bus_;
};

TEST_P(ToolFileTest, NvramRoundTripInSeparateProcesses) {
    const std::string rom = RomHex(kNvram);
    Json({"format", rom});
    // The baseline for the page counts below; it is taken after the format, when the file system's
    // own pages are already in use.
    const int free_after_format = Json({"df", rom})["free_pages"];
    Json({"mkdir", rom, "docs"});
    nlohmann::json put = Json({"put", rom, "docs/note.1", "-"}, 0, kContent);
    EXPECT_EQ(put["length"], kContent.size());
    // Written where the bus file holds it: the first page's 28 bytes, then the rest.
    EXPECT_TRUE(Contains(bus_->Memory(kNvram), kContent.substr(0, 28)));
    // A page carries 28 bytes of file data, so the 37 bytes split into 28 and 9. They are searched
    // for separately because the rest of the page lies between them.
    EXPECT_TRUE(Contains(bus_->Memory(kNvram), kContent.substr(28)));

    nlohmann::json listing = Json({"ls", rom, "docs"});
    ASSERT_EQ(listing["entries"].size(), 1u);
    // Names are typed in lower case here and come back in upper case; a directory is listed with a
    // slash at its end.
    EXPECT_EQ(listing["entries"][0]["path"], "DOCS/NOTE.1");
    EXPECT_EQ(listing["entries"][0]["pages"], 2);
    EXPECT_EQ(Names(kNvram, ""), std::vector<std::string>{"DOCS/"});
    EXPECT_EQ(Json({"df", rom})["free_pages"], free_after_format - 3);  // directory page and two file pages

    // Run without --json, so the output can be compared byte for byte with the content.
    ProcessResult cat = Tool({"cat", rom, "DOCS/NOTE.1"});
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, kContent);

    // The new name has no directory part, and the file stays in docs.
    Json({"mv", rom, "docs/note.1", "memo.2"});
    EXPECT_EQ(Names(kNvram, "docs"), std::vector<std::string>{"DOCS/MEMO.2"});
    Json({"attr", rom, "docs/memo.2", "ro"});
    nlohmann::json refused = Json({"rm", rom, "docs/memo.2"}, kExitFailed);
    EXPECT_EQ(refused["error"]["name"], "ZUMF_FS_READ_ONLY");
    EXPECT_EQ(refused["error"]["layer"], "file");
    // The refused rm has left memo.2 in place, so the directory is not empty.
    EXPECT_EQ(Json({"rmdir", rom, "docs"}, kExitFailed)["error"]["name"], "ZUMF_FS_DIR_NOT_EMPTY");
    EXPECT_EQ(Tool({"cat", rom, "docs/memo.2"}).out, kContent);

    // The order matters: the file must be writable before rm accepts it, and gone before rmdir
    // accepts the directory.
    Json({"attr", rom, "docs/memo.2", "rw"});
    Json({"rm", rom, "docs/memo.2"});
    Json({"rmdir", rom, "docs"});
    EXPECT_TRUE(Names(kNvram, "").empty());
    nlohmann::json df = Json({"df", rom});
    // The directory page and the two file pages are all free again.
    EXPECT_EQ(df["free_pages"], free_after_format);
    EXPECT_EQ(df["free_bytes"], 28 * free_after_format);
}

// The tool turns automatic overdrive on for a command on one device. A device of an
// overdrive-capable family that ignores the overdrive match (its refusals count down in the bus
// file) is still read and written, at normal speed, with nothing on stderr; --no-overdrive never
// tries it.
TEST_P(ToolFileTest, DeviceThatRefusesOverdriveWorksAtNormalSpeedWithoutAWord) {
    const Rom refusing = MakeRom(0x0C, 0x0D0E);
    // High enough not to run out during the commands below; at 0 the device would start to accept
    // overdrive and the test would no longer cover a refusal.
    constexpr int kRefusals = 1000;
    zumf_test::DeviceSpec spec;
    spec.rom = refusing;
    spec.extra["faults"]["refuse_overdrive"] = kRefusals;
    bus_->Add(spec);
    bus_->Save();
    // Reads the bus file anew at each call, since the count is changed by other processes. The
    // result is -1 if the device is not in the file.
    auto refusals_left = [&] {
        const nlohmann::json file = bus_->BusFile();
        for (const auto &d : file.at("devices")) {
            if (d["rom"] == RomHex(refusing)) return d["faults"]["refuse_overdrive"].get<int>();
        }
        return -1;
    };
    const std::string rom = RomHex(refusing);
    // The commands build on each other: format, then put, then cat of the same file. The first
    // list names its type so that the compiler can deduce the type of the others.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"format", rom}, {"put", rom, "note.1", "-"}, {"cat", rom, "note.1"}}) {
        const int before = refusals_left();
        ProcessResult r = Tool(args, kContent);
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "") << args[0];
        // Only a drop is asked for, because the number of attempts a command makes is not fixed
        // here.
        EXPECT_LT(refusals_left(), before) << args[0] << ": overdrive was not tried";
        if (args[0] == "cat") {
            EXPECT_EQ(r.out, kContent);
        }
    }
    EXPECT_TRUE(Contains(bus_->Memory(refusing), kContent.substr(0, 28)));

    const int before = refusals_left();
    ProcessResult plain = Tool({"--no-overdrive", "cat", rom, "note.1"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, kContent);
    EXPECT_EQ(plain.err, "");
    // An unchanged count is the proof that the option kept the tool from even trying overdrive.
    EXPECT_EQ(refusals_left(), before);

    // The capable device next to it takes overdrive and reads the same.
    const std::string capable = RomHex(kNvram);
    Json({"format", capable});
    Json({"put", capable, "note.1", "-"}, 0, kContent);
    EXPECT_EQ(Tool({"cat", capable, "note.1"}).out, kContent);
    EXPECT_NE(Tool({"--help"}).out.find("--no-overdrive"), std::string::npos);
}

TEST_P(ToolFileTest, FailuresNameTheFileLayerCode) {
    const std::string rom = RomHex(kNvram);
    Json({"format", rom});
    // Each case runs on the same freshly formatted device and leaves nothing the next one depends
    // on. "data" is offered on standard input to all of them.
    const struct {
        std::vector<std::string> args;
        const char *name;
    } cases[] = {
        {{"cat", rom, "none.1"}, "ZUMF_FS_NOT_FOUND"},
        {{"ls", rom, "nod"}, "ZUMF_FS_CHDIR_FAILED"},
        {{"rmdir", rom, "nod"}, "ZUMF_FS_NOT_FOUND"},
        {{"append", rom, "log"}, "ZUMF_FS_DEVICE_UNUSABLE"},  // add files are for EPROM devices
    };
    for (const auto &c : cases) {
        nlohmann::json doc = Json(c.args, kExitFailed, "data");
        EXPECT_EQ(doc["error"]["name"], c.name) << c.args[0];
        EXPECT_FALSE(doc["error"]["call"].get<std::string>().empty()) << c.args[0];
    }
}

// An unreadable page bitmap is damage, whether the root lists entries or none: df names it with
// the file layer's code, as a write does, instead of counting every page free.
TEST_P(ToolFileTest, DfReportsAnUnreadableBitmap) {
    const std::string rom = RomHex(kNvram);
    for (const bool with_file : {false, true}) {
        SCOPED_TRACE(with_file ? "a file in the root" : "empty root");
        Json({"format", rom});
        if (with_file) Json({"put", rom, "a.1", "-"}, 0, "x");
        // Page 1 holds the bitmap of a 256-page device: its packet's CRC no longer checks.
        nlohmann::json file = nlohmann::json::parse(zumf_test::ReadFile(bus_->BusFilePath()));
        std::string memory = file["devices"][0]["memory"];
        memory[2 * kPageSize + 2] = memory[2 * kPageSize + 2] == '0' ? '1' : '0';
        file["devices"][0]["memory"] = memory;
        zumf_test::WriteFile(bus_->BusFilePath(), file.dump());
        nlohmann::json df = Json({"df", rom}, kExitFailed);
        EXPECT_EQ(df["error"]["name"], "ZUMF_FS_DAMAGED") << df.dump();
        EXPECT_EQ(Json({"put", rom, "b.1", "-"}, kExitFailed, "y")["error"]["name"], "ZUMF_FS_DAMAGED");
    }
}

// Names of a foreign or damaged image that a typed name cannot hold (bytes outside the name
// characters, '/') list in an escaped form, %XX per byte and % itself as %25, that names the entry
// again: cat reads it. A typed % without two hex digits stays a percent sign.
TEST_P(ToolFileTest, OddStoredNamesListEscapedAndOpen) {
    const char odd[4] = {'\xFF', '\xFE', '\x80', 'A'};
    const fs_image::Image image =
        fs_image::Image(16)
            .Packet(0, fs_image::DirectoryPage(fs_image::LocalRoot({0x3F}),
                                               {fs_image::Entry(odd, 1, 1, 1), fs_image::Entry("A/B ", 2, 2, 1),
                                                fs_image::Entry("10% ", 3, 3, 1)},
                                               5))
            .Packet(5, fs_image::DirectoryPage({}, {fs_image::Entry("a.b ", 4, 4, 1)}, 0))
            .FilePage(1, "odd bytes")
            .FilePage(2, "slash")
            .FilePage(3, "percent")
            .FilePage(4, "dot");
    SimBus bus(GetParam());
    const zumf_test::DeviceSpec device = transport_test::Device(0x06, 0x0DD, image.memory);
    bus.Add(device);
    bus.Save();
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), ZUMF_TOOL_PATH);
        return zumf_test::RunProgram(args, bus.ProgramEnvironment());
    };
    const std::string rom = RomHex(device.rom);
    const ProcessResult ls = tool({"ls", rom});
    EXPECT_EQ(ls.out, "%FF%FE%80A.1\nA%2FB.2\n10%25.3\na%2Eb.4\n") << ls.err;
    const struct {
        const char *path, *content;
    } files[] = {{"%FF%FE%80A.1", "odd bytes"}, {"%ff%fe%80a.1", "odd bytes"}, {"A%2FB.2", "slash"},
                 {"10%25.3", "percent"},        {"10%.3", "percent"},           {"a%2Eb.4", "dot"}};
    for (const auto &f : files) {
        const ProcessResult cat = tool({"cat", rom, f.path});
        EXPECT_EQ(cat.status, 0) << f.path << ": " << cat.err;
        EXPECT_EQ(cat.out, f.content) << f.path;
    }
}

TEST_P(ToolFileTest, EpromAddFileRoundTripInSeparateProcesses) {
    const std::string rom = RomHex(kEprom);
    Json({"format", rom});
    Json({"mkdir", rom, "logs"});
    // Stored first, so it takes entry 0 and the add file is found at entry 1 below.
    Json({"put", rom, "logs/cfg.3", "-"}, 0, kContent);
    const std::string first = "first run;", second = "second run, long enough for another page";
    // The append creates the file, and a name without an extension gets .100. That is why logs/rec
    // and logs/rec.100 reach the same file in the next commands.
    nlohmann::json created = Json({"append", rom, "logs/rec", "-"}, 0, first);
    EXPECT_GT(created["programmed_pages"], 0);
    Json({"append", rom, "logs/rec.100", HostFile("second", second)});

    // Open: the entry counts no pages yet; the data are on the device, unsealed.
    nlohmann::json listing = Json({"ls", rom, "logs"});
    ASSERT_EQ(listing["entries"].size(), 2u);
    EXPECT_EQ(listing["entries"][1]["path"], "LOGS/REC.100");
    EXPECT_EQ(listing["entries"][1]["pages"], 0);
    // The first text has 10 bytes and fits within one page, so it can be looked for in one piece.
    EXPECT_TRUE(Contains(bus_->Memory(kEprom), first));

    Json({"seal", rom, "logs/rec"});
    // Sealing fixes the page count: 10 and 40 bytes make 50, which need two pages of 28.
    EXPECT_EQ(Json({"ls", rom, "logs"})["entries"][1]["pages"], 2);
    EXPECT_EQ(Json({"append", rom, "logs/rec", "-"}, kExitFailed, "more")["error"]["name"],
              "ZUMF_FS_ADD_FILE_TERMINATED");

    EXPECT_EQ(Tool({"cat", rom, "logs/rec.100"}).out, first + second);
    EXPECT_EQ(Tool({"cat", rom, "logs/cfg.3"}).out, kContent);
}

TEST_P(ToolFileTest, JobRunsAScriptInOneProgramJobOnEprom) {
    const std::string rom = RomHex(kEprom);
    const std::string script = "# one job\nformat\nmkdir data\n\nput data/a.1 " + HostFile("a", kContent) +
                               "\nappend data/log " + HostFile("log", "entry one") + "\nseal data/log\n";
    nlohmann::json doc = Json({"job", rom, HostFile("script", script)});
    ASSERT_EQ(doc["steps"].size(), 5u);
    EXPECT_EQ(doc["steps"][2]["line"], 5);
    EXPECT_GT(doc["programmed_pages"], 3);
    EXPECT_EQ(Names(kEprom, "data"), (std::vector<std::string>{"DATA/A.1", "DATA/LOG.100"}));
    EXPECT_EQ(Tool({"cat", rom, "data/a.1"}).out, kContent);
    EXPECT_EQ(Tool({"cat", rom, "data/log.100"}).out, "entry one");

    // A failing line drops the whole job: nothing more reaches the device.
    const std::vector<uint8_t> memory = bus_->Memory(kEprom), status = bus_->Status(kEprom);
    nlohmann::json failed = Json({"job", rom, "-"}, kExitFailed, "mkdir more\nrm data/none.1\n");
    EXPECT_EQ(failed["error"]["line"], 2);
    EXPECT_EQ(failed["error"]["name"], "ZUMF_FS_NOT_FOUND");
    EXPECT_EQ(bus_->Memory(kEprom), memory);
    EXPECT_EQ(bus_->Status(kEprom), status);
}

TEST_P(ToolFileTest, JobOnARewritableDeviceRunsLineByLine) {
    const std::string rom = RomHex(kNvram);
    Json({"format", rom});
    const std::string script = "mkdir d\nput d/b.7 " + HostFile("b", "bee") + "\nmv d/b.7 c.7\nput d/b.7 " +
                               HostFile("b2", "second") + "\nrm d/nope.1\n";
    nlohmann::json failed = Json({"job", rom, HostFile("script", script)}, kExitFailed);
    EXPECT_EQ(failed["error"]["line"], 5);
    // Unlike on the EPROM, the four lines before the failure have been carried out and stay.
    EXPECT_EQ(failed["steps"].size(), 4u);
    // The renamed entry keeps its place in the directory, ahead of the file written after it.
    EXPECT_EQ(Names(kNvram, "d"), (std::vector<std::string>{"D/C.7", "D/B.7"}));
    EXPECT_EQ(Tool({"cat", rom, "d/c.7"}).out, "bee");

    // A bad line is refused before the device is touched.
    const std::vector<uint8_t> memory = bus_->Memory(kNvram);
    ProcessResult bad = Tool({"job", rom, "-"}, "mkdir e\nfrobnicate x\n");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("stdin:2"), std::string::npos) << bad.err;
    EXPECT_EQ(bus_->Memory(kNvram), memory);
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, ToolFileTest, ::testing::Values(Driver::Fallback, Driver::Native),
                         [](const ::testing::TestParamInfo<Driver> &info) { return zumf_test::DriverName(info.param); });

}  // namespace
