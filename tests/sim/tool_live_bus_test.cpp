// SPDX-License-Identifier: MIT
// The simulated bus changed while a session has it open: `zumf sim` run in another process, the bus
// file edited by hand, injected faults and real-time bus time, on both simulator builds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim_bus.h"
#include "zumf32.h"

namespace {

using zumf_test::DeviceSpec;
using zumf_test::Driver;
using zumf_test::MakeRom;
using zumf_test::ProcessResult;
using zumf_test::Rom;
using zumf_test::RomHex;
using zumf_test::SimBus;
using Roms = std::set<std::string>;

const Rom kNvramA = MakeRom(0x0C, 0x1A1A1A);
const Rom kNvramB = MakeRom(0x0C, 0x2B2B2B);
// The models differ in the faults they accept: copy-fails works on this one and is refused on the
// NVRAM, while the pulse faults are used on the EPROM.
const Rom kCounter = MakeRom(0x1A, 0x3C3C3C);
const Rom kEprom = MakeRom(0x09, 0x4D4D4D);
constexpr size_t kPageSize = 32;

class LiveBusTest : public ::testing::TestWithParam<Driver> {
  protected:
    void SetUp() override { bus_ = std::make_unique<SimBus>(GetParam()); }

    // The tool runs in its own process on the same bus file, which is how its edits reach the
    // session held open here.
    ProcessResult Tool(std::vector<std::string> args) const {
        args.insert(args.begin(), ZUMF_TOOL_PATH);
        return zumf_test::RunProgram(args, bus_->ProgramEnvironment());
    }

    // Every device (alarm: every alarming device) the open session's search finds.
    Roms Walk(bool alarm) {
        Roms found;
        int16_t r = alarm ? QXFirstAlarm(bus_->handle, bus_->sb()) : QXFirst(bus_->handle, bus_->sb());
        // A search that finds 16 different devices is cut off. The result is then still 1 and
        // fails the check below, which accepts only 0, the normal end of a search.
        while (r == 1 && found.size() < 16) {
            found.insert(RomHex(bus_->Current()));
            r = alarm ? QXNextAlarm(bus_->handle, bus_->sb()) : QXNext(bus_->handle, bus_->sb());
        }
        EXPECT_EQ(r, 0);
        return found;
    }

    void WritePacket(const Rom &rom, int page, const std::string &text) {
        // The packet call works on the selected device, so the selection has to come first. A
        // failed assertion leaves only this helper, and the calling test goes on.
        ASSERT_EQ(bus_->Select(rom), 1);
        std::vector<uint8_t> data(text.begin(), text.end());
        ASSERT_EQ(QXWritePacket(bus_->handle, bus_->sb(), static_cast<int16_t>(page), data.data(),
                                static_cast<int16_t>(data.size())),
                  static_cast<int16_t>(data.size()));
    }

    // The packet on a page of the device as the bus file holds it: length byte, then the data.
    std::string PacketInFile(const Rom &rom, int page) const {
        const std::vector<uint8_t> memory = bus_->Memory(rom);
        const size_t at = static_cast<size_t>(page) * kPageSize;
        // A packet needs one byte for its length and two for its CRC, so at most 29 of the 32
        // bytes are data. A larger length, or memory that ends before the page does, gives an
        // empty string.
        if (memory.size() < at + kPageSize || memory[at] > kPageSize - 3) return "";
        // For "first" on page 1 the length 5 is at byte 32 and the text at bytes 33 to 37.
        return std::string(memory.begin() + static_cast<long>(at) + 1, memory.begin() + static_cast<long>(at) + 1 + memory[at]);
    }

    std::unique_ptr<SimBus> bus_;
};

TEST_P(LiveBusTest, SimEditsFromAnotherProcessApplyAtTheOpenSessionsNextReset) {
    bus_->Add(kNvramA).Save();
    ASSERT_GT(bus_->Start(), 0);
    const std::string a = RomHex(kNvramA);
    EXPECT_EQ(Walk(false), Roms{a});

    ProcessResult added = Tool({"--json", "sim", "add", "0C", "--seed", "7"});
    ASSERT_EQ(added.status, 0) << added.err;
    // The tool makes up the ROM from the seed, so the test has to take it from the JSON output.
    const std::string b = nlohmann::json::parse(added.out)["added"][0];
    EXPECT_EQ(Walk(false), (Roms{a, b}));

    // The rows build on each other and must stay in this order. The fault hides b from both
    // searches without touching its alarm, which is back once the fault is cleared; after that a
    // is removed, and at last the whole bus is replaced by an empty one.
    const struct {
        std::vector<std::string> args;
        Roms all, alarm;
    } steps[] = {
        {{"sim", "alarm", b, "on"}, {a, b}, {b}},
        {{"sim", "fault", b, "lose-presence", "always"}, {a}, {}},
        {{"sim", "fault", b, "clear"}, {a, b}, {b}},
        {{"sim", "remove", a}, {b}, {b}},
        {{"sim", "create", "--force"}, {}, {}},
    };
    for (const auto &step : steps) {
        ProcessResult r = Tool(step.args);
        ASSERT_EQ(r.status, 0) << step.args[1] << ": " << r.err;
        // The search begins with a reset, and that is the moment the open session takes up the
        // edit.
        EXPECT_EQ(Walk(false), step.all) << step.args[1] << " " << step.args[2];
        EXPECT_EQ(Walk(true), step.alarm) << step.args[1] << " " << step.args[2];
    }
    bus_->End();
    // Ending the session must not write back the devices it had earlier.
    EXPECT_TRUE(bus_->BusFile()["devices"].empty());
}

TEST_P(LiveBusTest, HandEditsAndToolEditsDuringASessionAreKeptWithItsWrites) {
    bus_->Add(kNvramA).Add(kNvramB).Save();
    ASSERT_GT(bus_->Start(), 0);
    WritePacket(kNvramA, 1, "first");

    // Rewritten by hand in place, as an editor saves: the start of B's memory and a key of the user's.
    nlohmann::json doc = bus_->BusFile();
    for (auto &device : doc["devices"])
        if (device["rom"] == RomHex(kNvramB)) device["memory"] = "C0FFEE";
    doc["owner"] = "kept";
    zumf_test::WriteFile(bus_->BusFilePath(), doc.dump(1));
    // The session must take in the edit before it saves this packet; writing out its own older
    // picture would lose both B's bytes and the owner key.
    WritePacket(kNvramA, 3, "second");

    // A second edit, now by the tool, falls between two writes of the session in the same way.
    ProcessResult alarm = Tool({"sim", "alarm", RomHex(kNvramA), "on"});
    ASSERT_EQ(alarm.status, 0) << alarm.err;
    WritePacket(kNvramA, 5, "third");
    EXPECT_EQ(Walk(true), Roms{RomHex(kNvramA)});
    bus_->End();

    EXPECT_EQ(PacketInFile(kNvramA, 1), "first");
    EXPECT_EQ(PacketInFile(kNvramA, 3), "second");
    EXPECT_EQ(PacketInFile(kNvramA, 5), "third");
    const std::vector<uint8_t> b = bus_->Memory(kNvramB);
    // Checked first because the hand edit gave only three bytes of memory, and the next line reads
    // that many.
    ASSERT_GE(b.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 3), (std::vector<uint8_t>{0xC0, 0xFF, 0xEE}));
    doc = bus_->BusFile();
    EXPECT_EQ(doc["owner"], "kept");
    for (const auto &device : doc["devices"]) EXPECT_EQ(device["alarm"], device["rom"] == RomHex(kNvramA)) << device["rom"];

    // A hand edit while the session changes nothing stays exactly as written.
    ASSERT_GT(bus_->Start(), 0);
    WritePacket(kNvramB, 2, "x");
    // The added newline changes the text but not its meaning as JSON, so any later save by the
    // session would show as a difference.
    const std::string by_hand = zumf_test::ReadFile(bus_->BusFilePath()) + "\n";
    zumf_test::WriteFile(bus_->BusFilePath(), by_hand);
    // The search makes the session meet the edited file but changes no device, so there is nothing
    // to save.
    EXPECT_EQ(Walk(false).size(), 2u);
    bus_->End();
    EXPECT_EQ(zumf_test::ReadFile(bus_->BusFilePath()), by_hand);
}

TEST_P(LiveBusTest, EachFaultCommandChangesWhatTheBusDoes) {
    DeviceSpec eprom;
    eprom.rom = kEprom;
    bus_->Add(kNvramA).Add(kCounter).Add(eprom).Save();
    // Puts a packet on page 0 for the first two cases to read; without one they would fail even
    // with the fault cleared.
    ASSERT_EQ(Tool({"pages", RomHex(kNvramA), "--write", "0", "414243"}).status, 0);
    const std::string a = RomHex(kNvramA), counter = RomHex(kCounter), e = RomHex(kEprom);
    // Each row holds a fault and an operation that it must break. The two EPROM rows program
    // different addresses, so the second does not start on a byte the first has already
    // programmed.
    const struct {
        std::vector<std::string> fault;
        std::vector<std::string> operation;
    } cases[] = {
        {{a, "flip-rate", "1"}, {"pages", a, "--packet", "0"}},
        {{a, "lose-presence", "always"}, {"pages", a, "--packet", "0"}},
        {{counter, "copy-fails", "always"}, {"pages", counter, "--write", "1", "4142"}},
        {{e, "bits-per-pulse", "0"}, {"pages", e, "--program", "0x21", "00"}},
        {{e, "power-lost-after", "0"}, {"pages", e, "--program", "0x22", "00"}},
    };
    // The operation runs twice, with the fault set and after it is cleared. The second run shows
    // that the fault alone was the cause, and it leaves the device in order for the next row.
    for (const auto &c : cases) {
        const std::string name = c.fault[1];
        std::vector<std::string> set = {"sim", "fault"};
        set.insert(set.end(), c.fault.begin(), c.fault.end());
        ProcessResult r = Tool(set);
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_NE(Tool(c.operation).status, 0) << name << " did not make the operation fail";
        // Given a name, clear takes away just that fault.
        r = Tool({"sim", "fault", c.fault[0], "clear", name});
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        r = Tool(c.operation);
        EXPECT_EQ(r.status, 0) << name << " cleared: " << r.err;
    }
    // A count of failing copies counts down.
    ASSERT_EQ(Tool({"sim", "fault", counter, "copy-fails", "1"}).status, 0);
    // This failure uses up the count of 1, so the same command succeeds the next time.
    EXPECT_NE(Tool({"pages", counter, "--write", "2", "41"}).status, 0);
    EXPECT_EQ(Tool({"pages", counter, "--write", "2", "41"}).status, 0);
    // Faults a model does not have are refused, and the bus file is left as it was.
    const std::string before = zumf_test::ReadFile(bus_->BusFilePath());
    EXPECT_EQ(Tool({"sim", "fault", a, "copy-fails", "1"}).status, 1);
    EXPECT_EQ(Tool({"sim", "fault", counter, "bits-per-pulse", "2"}).status, 1);
    // Status 2 is for a command that is wrong in itself, here a rate above 1 and then a missing
    // value. The two lines before give 1, for a well-formed fault the model does not have.
    EXPECT_EQ(Tool({"sim", "fault", a, "flip-rate", "2"}).status, 2);
    EXPECT_EQ(Tool({"sim", "fault", a, "bits-per-pulse"}).status, 2);
    EXPECT_EQ(zumf_test::ReadFile(bus_->BusFilePath()), before);
}

TEST_P(LiveBusTest, RealTimeMakesOperationsTakeTheirBusTime) {
    for (uint64_t i = 0; i < 6; ++i) bus_->Add(MakeRom(0x0C, 0x500 + i));
    bus_->Save();
    ASSERT_EQ(Tool({"sim", "time", "--real"}).status, 0);
    ASSERT_GT(bus_->Start(), 0);
    // Clearing the trace first makes the bus time cover this search alone, the same stretch the
    // wall clock measures. The bus time goes out through the pointer, the wall time is returned.
    auto timed_search = [this](uint64_t *bus_ns) {
        bus_->ClearTrace();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(Walk(false).size(), 6u);
        const auto wall = std::chrono::steady_clock::now() - started;
        *bus_ns = bus_->BusTimeNs();
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
    };
    uint64_t bus_ns = 0;
    const uint64_t wall_ns = timed_search(&bus_ns);
    // At normal speed, finding one device takes a 960 us reset, a command byte and three 70 us
    // slots for each of 64 ROM bits, about 15 ms. Six devices take about 90 ms, well above the
    // limit.
    EXPECT_GT(bus_ns, 50000000u) << "a search of six devices takes more bus time than that";
    // The driver may wait longer than the bus time but not shorter.
    EXPECT_GE(wall_ns, bus_ns);
    std::printf("real time: search of 6 devices, bus time %.1f ms, wall %.1f ms\n", bus_ns / 1e6, wall_ns / 1e6);

    // Back to fast, taken up by the open session at its next reset.
    ASSERT_EQ(Tool({"sim", "time", "--fast"}).status, 0);
    const uint64_t fast_ns = timed_search(&bus_ns);
    // bus_ns was set again by this second search, so its wall time is compared with its own bus
    // time.
    EXPECT_LT(fast_ns, bus_ns);
    std::printf("fast: bus time %.1f ms, wall %.1f ms\n", bus_ns / 1e6, fast_ns / 1e6);
    bus_->End();
    // Read after the session has ended, to show that the session did not put the old setting back.
    EXPECT_EQ(nlohmann::json::parse(Tool({"--json", "sim", "time"}).out)["real_time"], false);
}

// A program that keeps the library loaded and starts a session per file operation, with `zumf
// put` run in between: each session sees what the other program wrote, and keeps it.
TEST_P(LiveBusTest, ASessionPerOperationKeepsWhatAnotherProgramWroteInBetween) {
    DeviceSpec device;
    device.rom = kNvramA;
    bus_->Add(device);
    bus_->Save();
    ASSERT_EQ(Tool({"format", RomHex(kNvramA)}).status, 0);
    std::set<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        ASSERT_GT(bus_->Start(), 0);
        ASSERT_EQ(bus_->Select(kNvramA), 1);
        std::vector<uint8_t> entry = zumf_test::FileEntryRecord("OWN" + std::to_string(i), 1);
        int16_t space = 0;
        const int16_t fh = QXCreateFile(bus_->handle, bus_->sb(), &space, entry.data());
        ASSERT_GE(fh, 0);
        uint8_t data[] = {'o', 'w', 'n'};
        EXPECT_EQ(QXWriteFile(bus_->handle, bus_->sb(), fh, data, sizeof data), 3);
        bus_->End();
        expected.insert("OWN" + std::to_string(i) + ".1");
        const std::string other = "TOO" + std::to_string(i) + ".1";
        ASSERT_EQ(zumf_test::RunProgram({ZUMF_TOOL_PATH, "put", RomHex(kNvramA), other, "-"}, bus_->ProgramEnvironment(),
                                        "other")
                      .status,
                  0);
        expected.insert(other);
    }
    const ProcessResult listed = Tool({"ls", RomHex(kNvramA)});
    std::set<std::string> names;
    for (size_t at = 0, end; at < listed.out.size(); at = end + 1) {
        end = listed.out.find('\n', at);
        if (end == std::string::npos) end = listed.out.size();
        if (end > at) names.insert(listed.out.substr(at, end - at));
    }
    EXPECT_EQ(names, expected);
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, LiveBusTest, ::testing::Values(Driver::Fallback, Driver::Native),
                         [](const ::testing::TestParamInfo<Driver> &info) { return zumf_test::DriverName(info.param); });

}  // namespace
