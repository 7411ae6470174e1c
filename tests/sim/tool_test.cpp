// SPDX-License-Identifier: MIT
// The zumf tool run as a user runs it, against a simulated bus set up by the fixture or by the
// tool's own `sim` command, on both simulator builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim_bus.h"
#include "zumf32.h"

namespace {

using zumf_test::Driver;
using zumf_test::MakeRom;
using zumf_test::ProcessResult;
using zumf_test::Rom;
using zumf_test::RomHex;
using zumf_test::SimBus;

// Runs the built tool as a child process against a bus file and judges it by exit status, printed
// text or JSON, and what the bus file holds afterwards. A test first fills the bus, with SaveBus()
// or the tool's own sim command, then calls Tool() or ToolJson(), which hand the child the
// environment of the fixture's SimBus. Some tests also open a session in the test process to get
// reference values from the library. Such a session must be closed before the tool searches,
// because the two compete for the same port. The suite is instantiated once per driver build.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Expected when a file the tool reads is malformed: a bus file that does not parse, or a registry
// with lines the library ignores.
constexpr int kExitFile = 3;

// The first argument becomes the family byte, which leads the ROM. The two 0x0C devices share a
// family, so a family search has to return both, while 0x09 and 0x01 occur once each.
const Rom kNvramA = MakeRom(0x0C, 0x0A0B0C);
const Rom kNvramB = MakeRom(0x0C, 0x777777);
const Rom kEprom = MakeRom(0x09, 0x123456);
const Rom kSerialOnly = MakeRom(0x01, 0x424242);

// Empty lines are dropped, so a blank line in the output does not count as a device when a test
// compares the number of lines.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The const lookup cannot add a missing key, so the document must have "devices" and each entry a
// "rom". Being a set, the result hides a ROM listed twice; tests that care compare the entry count
// as well.
std::set<std::string> BusRoms(const nlohmann::json &bus_file) {
    std::set<std::string> roms;
    for (const auto &d : bus_file["devices"]) roms.insert(d["rom"].get<std::string>());
    return roms;
}

class ToolTest : public ::testing::TestWithParam<Driver> {
  protected:
    void SetUp() override { bus_ = std::make_unique<SimBus>(GetParam()); }

    // The arguments are taken by value, so putting the program path in front leaves the caller's
    // list as it was.
    ProcessResult Tool(std::vector<std::string> args) const {
        args.insert(args.begin(), ZUMF_TOOL_PATH);
        return zumf_test::RunProgram(args, bus_->ProgramEnvironment());
    }

    // Puts --json ahead of the subcommand, so {"search"} runs as: tool --json search. Use it for
    // calls that should succeed, since it expects status 0; a test of a failing call uses Tool()
    // and parses the output itself.
    nlohmann::json ToolJson(std::vector<std::string> args) const {
        args.insert(args.begin(), "--json");
        ProcessResult r = Tool(args);
        // EXPECT, because the ASSERT macros return without a value and so do not compile in a
        // function that returns one. A failed run therefore still reaches the parse, which throws
        // if the output is not JSON.
        EXPECT_EQ(r.status, 0) << r.err;
        return nlohmann::json::parse(r.out);
    }

    // Adds to whatever the fixture's bus already holds and writes the file once at the end. An
    // empty list gives a bus file without devices.
    void SaveBus(const std::vector<Rom> &roms) {
        for (const Rom &rom : roms) bus_->Add(rom);
        bus_->Save();
    }

    // The family text the library reports for a device, read through the interface.
    std::string FamilyText(const Rom &rom) {
        // Opens a session of its own, so the caller must not hold one and no tool process may be
        // using the port.
        EXPECT_GT(bus_->Start(), 0);
        EXPECT_EQ(bus_->Select(rom), 1);
        // The string is built up to the first zero byte. Zeroing the record makes a failed call
        // yield an empty text instead of stray memory.
        uint8_t record[ZUMF_FAMILY_SPEC_SIZE] = {0};
        EXPECT_EQ(QXGetFamilySpec(bus_->handle, bus_->sb(), record), 1);
        // Gives the port back; a tool search started while this session is open would fail as
        // busy.
        bus_->End();
        return std::string(reinterpret_cast<const char *>(record + ZUMF_FAMILY_SPEC_TEXT));
    }

    std::unique_ptr<SimBus> bus_;
};

TEST_P(ToolTest, SimAddedDevicesAreFoundWithValidRomsAndTheirFamilyText) {
    ASSERT_EQ(Tool({"sim", "create"}).status, 0);
    ProcessResult added = Tool({"sim", "add", "0C", "--count", "3"});
    ASSERT_EQ(added.status, 0) << added.err;
    // The tool wrote these devices, so the fixture learns their ROMs from the file. Three entries
    // in the set also prove that --count gave three different ROMs.
    const std::set<std::string> on_bus = BusRoms(bus_->BusFile());
    ASSERT_EQ(on_bus.size(), 3u);

    ProcessResult search = Tool({"search"});
    ASSERT_EQ(search.status, 0) << search.err;
    const std::vector<std::string> lines = Lines(search.out);
    ASSERT_EQ(lines.size(), 3u) << search.out;
    // One device is enough for the text, as the three share family 0x0C.
    const std::string text = FamilyText(zumf_test::RomFromHex(*on_bus.begin()));
    // Takes the piece before the first comma and, below, the piece after the last one: "A,B,C"
    // gives "A" and "C". Without a comma both are the whole text, because npos as a length runs to
    // the end and npos + 1 wraps to 0.
    const std::string part = text.substr(0, text.find(','));
    const std::string description = text.substr(text.rfind(',') + 1);
    std::set<std::string> found;
    for (const std::string &line : lines) {
        // A line has to begin with the ROM: 8 bytes as 16 hex digits.
        const std::string rom_hex = line.substr(0, 16);
        Rom rom = zumf_test::RomFromHex(rom_hex);
        ASSERT_EQ(rom.size(), 8u) << line;
        EXPECT_EQ(rom[0], 0x0C) << line;
        // A CRC8 run over the seven leading bytes and then their own CRC byte ends at 0, so this
        // checks the ROM without computing the expected CRC.
        EXPECT_EQ(QXCRC(8, rom.data(), 0, 0), 0) << line;
        EXPECT_NE(line.find(part), std::string::npos) << line;
        EXPECT_NE(line.find(description), std::string::npos) << line;
        found.insert(rom_hex);
    }
    EXPECT_EQ(found, on_bus);
}

TEST_P(ToolTest, SimCreateRefusesToOverwriteABusUnlessForced) {
    SaveBus({kNvramA});
    EXPECT_EQ(Tool({"sim", "create"}).status, kExitFailed);
    // The refused create must leave the device in place; the forced one below replaces the bus
    // with an empty one.
    EXPECT_EQ(BusRoms(bus_->BusFile()).size(), 1u);
    EXPECT_EQ(Tool({"sim", "create", "--force"}).status, 0);
    EXPECT_TRUE(BusRoms(bus_->BusFile()).empty());
}

TEST_P(ToolTest, JsonSearchHoldsEveryRomOfTheBus) {
    SaveBus({kNvramA, kEprom, kSerialOnly, kNvramB});
    nlohmann::json doc = ToolJson({"search"});
    std::set<std::string> roms;
    for (const auto &d : doc["devices"]) roms.insert(d["rom"].get<std::string>());
    EXPECT_EQ(roms, BusRoms(bus_->BusFile()));
    // The set comparison above would miss a ROM reported twice, the count does not.
    EXPECT_EQ(doc["devices"].size(), 4u);
}

TEST_P(ToolTest, AlarmSearchListsOnlyAlarmingDevices) {
    // The second argument puts kEprom in the alarm state; the other two stay quiet.
    bus_->Add(kNvramA).Add(kEprom, true).Add(kNvramB);
    bus_->Save();
    nlohmann::json doc = ToolJson({"search", "--alarm"});
    ASSERT_EQ(doc["devices"].size(), 1u);
    EXPECT_EQ(doc["devices"][0]["rom"], RomHex(kEprom));
    // `sim alarm` switches it; the next alarm search sees the change.
    ASSERT_EQ(Tool({"sim", "alarm", RomHex(kNvramB), "on"}).status, 0);
    EXPECT_EQ(ToolJson({"search", "--alarm"})["devices"].size(), 2u);
}

TEST_P(ToolTest, FamilySearchListsOnlyThatFamily) {
    SaveBus({kNvramA, kEprom, kSerialOnly, kNvramB});
    // No device has family 0A, and that search must still exit with 0 and give an empty list,
    // since ToolJson() expects success.
    const struct {
        const char *family;
        std::set<std::string> expected;
    } cases[] = {
        {"0C", {RomHex(kNvramA), RomHex(kNvramB)}},
        {"09", {RomHex(kEprom)}},
        {"01", {RomHex(kSerialOnly)}},
        {"0A", {}},
    };
    for (const auto &c : cases) {
        nlohmann::json doc = ToolJson({"search", "--family", c.family});
        std::set<std::string> roms;
        for (const auto &d : doc["devices"]) roms.insert(d["rom"].get<std::string>());
        EXPECT_EQ(roms, c.expected) << "family " << c.family;
    }
}

TEST_P(ToolTest, InfoReportsTheFamilyRecord) {
    SaveBus({kNvramA, kEprom});
    // With 32-byte pages, 256 pages make 8192 bytes and 4 pages make 128. Only the EPROM row has a
    // status page.
    const struct {
        Rom rom;
        int pages, status_pages, memory_type;
        const char *memory_type_name;
    } cases[] = {
        {kNvramA, 256, 0, MEM_NVRAM, "MEM_NVRAM"},
        {kEprom, 4, 1, MEM_EPROM, "MEM_EPROM"},
    };
    for (const auto &c : cases) {
        nlohmann::json doc = ToolJson({"info", RomHex(c.rom)});
        EXPECT_EQ(doc["pages"], c.pages);
        EXPECT_EQ(doc["page_length"], 32);
        EXPECT_EQ(doc["status_pages"], c.status_pages);
        EXPECT_EQ(doc["memory_type"], c.memory_type);
        EXPECT_EQ(doc["memory_type_name"], c.memory_type_name);
        EXPECT_EQ(doc["overdrive"], true);
        // The tool has exited by now, so FamilyText() can open the port and ask the library
        // directly for the same text.
        EXPECT_EQ(doc["text"], FamilyText(c.rom));
    }
}

TEST_P(ToolTest, PacketWrittenByTheToolIsOnTheDeviceAndReadsBack) {
    SaveBus({kNvramA});
    // Data comes as hex on the command line, or from standard input when the argument is "-". The
    // explicit length 20 keeps the zero byte inside the second text; without it the string would
    // end after "raw".
    const struct {
        int page;
        std::string data_arg, stdin_text, expected;
    } cases[] = {
        {3, "48656C6C6F", "", "Hello"},
        {9, "-", std::string("raw\0bytes from stdin", 20), std::string("raw\0bytes from stdin", 20)},
    };
    for (const auto &c : cases) {
        // Calls RunProgram() directly because Tool() has no parameter for standard input.
        ProcessResult write = zumf_test::RunProgram(
            {ZUMF_TOOL_PATH, "pages", RomHex(kNvramA), "--write", std::to_string(c.page), c.data_arg},
            bus_->ProgramEnvironment(), c.stdin_text);
        ASSERT_EQ(write.status, 0) << write.err;
        const std::vector<uint8_t> memory = bus_->Memory(kNvramA);
        // Page 3 starts at byte 96, so the 5 of "Hello" is expected at 96 and its letters at 97 to
        // 101.
        const size_t at = static_cast<size_t>(c.page) * 32;
        ASSERT_GE(memory.size(), at + 32);
        EXPECT_EQ(memory[at], c.expected.size());  // length byte, then the data
        EXPECT_EQ(std::string(memory.begin() + at + 1, memory.begin() + at + 1 + c.expected.size()), c.expected);

        nlohmann::json doc = ToolJson({"pages", RomHex(kNvramA), "--packet", std::to_string(c.page)});
        EXPECT_EQ(doc["length"], c.expected.size());
        // The JSON gives the data as hex, so the zero byte in the second case can be compared too.
        EXPECT_EQ(doc["data"], zumf_test::Hex(std::vector<uint8_t>(c.expected.begin(), c.expected.end())));
    }
}

TEST_P(ToolTest, ProgramsEpromDataAndStatusMemory) {
    SaveBus({kEprom});
    ASSERT_EQ(Tool({"pages", RomHex(kEprom), "--program", "0x21", "0102F0"}).status, 0);
    // Status byte 1 redirects data page 0; its complement names page 3.
    ASSERT_EQ(Tool({"pages", RomHex(kEprom), "--program", "1", "FC", "--status"}).status, 0);

    const std::vector<uint8_t> memory = bus_->Memory(kEprom);
    ASSERT_GE(memory.size(), 0x24u);
    // Address 0x21 is the second byte of page 1. The three bytes end before 0x24, and the byte in
    // front of them must still read as erased.
    EXPECT_EQ(std::vector<uint8_t>(memory.begin() + 0x21, memory.begin() + 0x24), (std::vector<uint8_t>{1, 2, 0xF0}));
    EXPECT_EQ(memory[0x20], 0xFF);
    const std::vector<uint8_t> status = bus_->Status(kEprom);
    ASSERT_GE(status.size(), 2u);
    // Programming status byte 1 must not touch its neighbour.
    EXPECT_EQ(status[0], 0xFF);
    EXPECT_EQ(status[1], 0xFC);

    // The status byte written above sends page 0 to page 3. The read does not follow the
    // redirection: it fails and names the target page, so Tool() is used here, not ToolJson().
    ProcessResult read = Tool({"--json", "pages", RomHex(kEprom), "--packet", "0"});
    EXPECT_EQ(read.status, kExitFailed);
    nlohmann::json error = nlohmann::json::parse(read.out)["error"];
    EXPECT_EQ(error["code"], ZUMF_TP_REDIRECTED);
    EXPECT_EQ(error["redirected_to"], 3);
}

TEST_P(ToolTest, FailedCallReportsTheResultCodeInJson) {
    SaveBus({kNvramA});
    // Page 300 is beyond the last page (255).
    ProcessResult r = Tool({"--json", "pages", RomHex(kNvramA), "--packet", "300"});
    EXPECT_EQ(r.status, kExitFailed);
    nlohmann::json error = nlohmann::json::parse(r.out)["error"];
    EXPECT_EQ(error["code"], ZUMF_TP_FAILED);
    EXPECT_EQ(error["name"], "ZUMF_TP_FAILED");
    EXPECT_EQ(error["layer"], "transport");
    // With --json the error object goes to standard output, and the name of the code still appears
    // on standard error.
    EXPECT_NE(r.err.find("ZUMF_TP_FAILED"), std::string::npos) << r.err;
}

TEST_P(ToolTest, UsageErrorsExitTwo) {
    SaveBus({kNvramA});
    // "ABC" has an odd number of digits and so no whole last byte, and "maybe" is neither on nor
    // off. kNvramA is on the bus, so those rows are refused for their arguments and not for an
    // absent device.
    const std::vector<std::vector<std::string>> cases = {
        {"frobnicate"},
        {"info"},
        {"info", "0C00000000000000"},  // CRC8 wrong
        {"--port", "1:16", "search"},
        {"search", "--family", "XY"},
        {"pages", RomHex(kNvramA)},  // no action
        {"pages", RomHex(kNvramA), "--write", "0", "ABC"},
        {"sim", "alarm", RomHex(kNvramA), "maybe"},
    };
    for (const auto &args : cases) {
        ProcessResult r = Tool(args);
        // Some rows hold a single word, hence the size check before args[1] is read.
        EXPECT_EQ(r.status, kExitUsage) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_P(ToolTest, MalformedBusFileIsNamedWithItsLine) {
    // The bare word maybe is not JSON and stands on the third line of the text, which is the line
    // the message must name.
    zumf_test::WriteFile(bus_->BusFilePath(), "{\"devices\": [\n  {\"rom\": \"0C0A0B0C00000000\",\n   \"alarm\": maybe}\n]}\n");
    const std::string where = bus_->BusFilePath() + ":3";
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"sim", "list"}, kExitFile},
        {{"sim", "add", "0C"}, kExitFile},
        {{"search"}, kExitFile},  // the same check before the session starts
    };
    for (const auto &c : cases) {
        ProcessResult r = Tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(where), std::string::npos) << r.err;
    }
    // Nothing was written over the damaged file.
    EXPECT_NE(zumf_test::ReadFile(bus_->BusFilePath()).find("maybe"), std::string::npos);
}

TEST_P(ToolTest, BusyPortFails) {
    SaveBus({kNvramA});
    // The test process takes the port here and keeps it until End(), so the tool's search meets a
    // port in use.
    ASSERT_GT(bus_->Start(), 0);
    ProcessResult r = Tool({"search"});
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
    // Changing the simulated bus needs no session: the open one takes the change up
    // (tool_live_bus_test.cpp).
    EXPECT_EQ(Tool({"sim", "alarm", RomHex(kNvramA), "on"}).status, 0);
    bus_->End();
    // The same search works once the session is closed, which ties the earlier failure to the open
    // session.
    EXPECT_EQ(Tool({"search"}).status, 0);
}

TEST_P(ToolTest, VersionShowsLibraryAndDriver) {
    SaveBus({});
    ProcessResult r = Tool({"version"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("FF ZUMF32 V3.21"), std::string::npos) << r.out;
    char driver[256] = {0};
    // Asks the library for the driver's version text without starting a session; the tool must
    // print the same text.
    ASSERT_GE(QXGetTypeVersion(bus_->port_type(), driver), 0);
    EXPECT_NE(r.out.find(driver), std::string::npos) << r.out;
}

TEST_P(ToolTest, ConfigNamesEveryLineTheLibraryIgnores) {
    const std::string path = bus_->RegistryPath();
    const std::string fixture_text = zumf_test::ReadFile(path);  // the two lines go after these
    const long fixture_lines = std::count(fixture_text.begin(), fixture_text.end(), '\n');
    bus_->WriteRegistry("\"Broken\"=word:12\nnot a line\n");
    ProcessResult r = Tool({"config"});
    EXPECT_EQ(r.status, kExitFile);
    EXPECT_NE(r.out.find(path + ":" + std::to_string(fixture_lines + 1) + ":"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(path + ":" + std::to_string(fixture_lines + 2) + ":"), std::string::npos) << r.out;
    // The ignored lines do not stop the report: the driver path is still printed.
    EXPECT_NE(r.out.find(zumf_test::DriverPath(GetParam())), std::string::npos) << r.out;

    // Writes the registry without the two extra lines, so the problem list must be empty and the
    // exit status 0 again.
    bus_->WriteRegistry();
    nlohmann::json doc = ToolJson({"config"});
    EXPECT_TRUE(doc["problems"].empty());
    EXPECT_EQ(doc["default_port"]["type"], bus_->port_type());
}

// The name generator puts the driver's name into the test name; GoogleTest accepts letters, digits
// and underscores there, and names must differ.
INSTANTIATE_TEST_SUITE_P(BothBuilds, ToolTest, ::testing::Values(Driver::Fallback, Driver::Native),
                         [](const ::testing::TestParamInfo<Driver> &info) { return zumf_test::DriverName(info.param); });

}  // namespace
