// SPDX-License-Identifier: MIT
// Sessions, port locks, bus-file loading and saving, block transfers, speed, power and the trace of
// the simulator behind the driver entries.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <thread>

#include "simulator.h"
#include "skeinsim_test_util.h"
#ifdef _WIN32
#include <cstdlib>

#include "sim_bus.h"
#endif

namespace {

using namespace skeinsim_test;
using skeinsim::Simulator;

// Each test gets its own directory for bus files and locks, but the simulator is one instance for
// the whole process. Sessions left open would carry over into the next test, so Start records
// handles for the destructor.
class SimulatorTest : public ::testing::Test {
  protected:
    SimulatorTest() : dir_(TempDir()) { setenv("SKEINSIM_DIR", dir_.c_str(), 1); }
    ~SimulatorTest() override {
        // Sessions end before the directory is removed, while their bus and lock files still
        // exist. Handles that a test has already ended may be in the list.
        for (int32_t h : handles_) sim().EndSession(h);
        std::error_code ec;
        // The error_code overload does not throw on a filesystem error, which matters in a
        // destructor.
        std::filesystem::remove_all(dir_, ec);
    }
    Simulator &sim() { return Simulator::Instance(); }
    int32_t Start(int port = 0, int type = 1) {
        int32_t h = sim().StartSession(port, type);
        // Positive values are handles; 0 and negative values are refusals and need no cleanup.
        if (h > 0) handles_.push_back(h);
        return h;
    }
    // Takes raw text so that tests can write files SaveBusFile would not produce, such as broken
    // JSON.
    void WriteBus(int port, const std::string &text) { WriteText(dir_ + "/bus" + std::to_string(port) + ".json", text); }
    void WriteBus(int port, const std::vector<DeviceRecord> &devices) {
        skeinsim::BusFileData data;
        data.devices = devices;
        std::string error;
        // A fatal assertion in a helper leaves just the helper; the calling test goes on with the
        // file missing.
        ASSERT_TRUE(skeinsim::SaveBusFile(dir_ + "/bus" + std::to_string(port) + ".json", data, &error)) << error;
    }
    std::vector<SkeinSimEvent> Trace() {
        std::vector<SkeinSimEvent> events(static_cast<size_t>(sim().TraceCount()));
        for (size_t i = 0; i < events.size(); ++i) sim().TraceGet(static_cast<int32_t>(i), &events[i]);
        return events;
    }
    // BlockIO puts a reset in front of the bytes and overwrites the buffer with the answers, so
    // each call is a whole new transaction. Use BlockStream to continue one.
    std::vector<uint8_t> Block(int32_t h, std::vector<uint8_t> bytes) {
        EXPECT_EQ(sim().BlockIO(h, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
        return bytes;
    }
    // A match-ROM command for rom, then tail.
    static std::vector<uint8_t> Matched(const RomBytes &rom, const std::vector<uint8_t> &tail) {
        std::vector<uint8_t> v;
        v.reserve(1 + rom.size() + tail.size());
        v.push_back(0x55);
        v.insert(v.end(), rom.begin(), rom.end());
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    }

    std::string dir_;
    std::vector<int32_t> handles_;
};

TEST_F(SimulatorTest, HandleCarriesPortTypeAndNumber) {
    int32_t h = Start(5, 2);
    ASSERT_GT(h, 0);
    // The low byte packs type and port in four bits each: type 2 on port 5 ends in 0x25.
    EXPECT_EQ((h >> 4) & 0x0F, 2);
    EXPECT_EQ(h & 0x0F, 5);
    EXPECT_TRUE(sim().Valid(h));
    // Adding 0x100 leaves port and type as they are and changes just the number above them, so
    // this checks that a stale or made-up handle is not accepted for an open port.
    EXPECT_FALSE(sim().Valid(h + 0x100));
    EXPECT_EQ(sim().EndSession(h), 1);
    EXPECT_FALSE(sim().Valid(h));
    EXPECT_EQ(sim().TouchReset(h), skeinsim::result::kInvalidSession);
    int32_t again = Start(5, 2);
    EXPECT_GT(again, 0);
    // A new session on the same port and type gets another number, so the old handle cannot reach
    // it.
    EXPECT_NE(again, h);
    // 16 does not fit in the four-bit field of either the port or the type.
    EXPECT_LE(sim().StartSession(16, 1), 0);
    EXPECT_LE(sim().StartSession(0, 16), 0);
}

TEST_F(SimulatorTest, SecondSessionOnAPortIsBusyUntilTheFirstEnds) {
    int32_t first = Start(3);
    ASSERT_GT(first, 0);
    EXPECT_EQ(sim().StartSession(3, 1), 0);
    // The lock belongs to the port number alone, so another type does not get round it.
    EXPECT_EQ(sim().StartSession(3, 2), 0);
    EXPECT_GT(Start(4), 0);
    sim().EndSession(first);
    EXPECT_GT(Start(3), 0);
}

#ifdef _WIN32
// No fork here: this process holds the port and a probe process, loading the simulator driver
// on its own, tries it. The child of a fork sharing the parent's lock does not exist on Windows.
TEST_F(SimulatorTest, PortHeldByAnotherProcessIsBusy) {
    // The probe receives the driver's path, then port 6 and type 1, and prints the handle it got:
    // 0 while the port is held, a positive number once it is free.
    const std::vector<std::string> probe = {std::string(ZUMF_BINARY_DIR) + "/testprograms/driver_session_probe",
                                            SKEINSIM_PATH, "6", "1"};
    const int32_t h = Start(6);
    ASSERT_GT(h, 0);
    const zumf_test::ProcessResult busy = zumf_test::RunProgram(probe);
    EXPECT_EQ(busy.status, 0) << busy.err;
    EXPECT_EQ(busy.out, "0\n");
    sim().EndSession(h);
    const zumf_test::ProcessResult free = zumf_test::RunProgram(probe);
    EXPECT_EQ(free.status, 0) << free.err;
    EXPECT_GT(std::atol(free.out.c_str()), 0) << free.out;
}
#else
TEST_F(SimulatorTest, PortHeldByAnotherProcessIsBusy) {
    // Two pipes order the processes: the child reports on ready once it has tried the port, and
    // holds the session until a byte arrives on done. Without them the parent could try the port
    // too early or too late.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        int32_t h = Simulator::Instance().StartSession(6, 1);
        char c = h > 0 ? 'y' : 'n';
        // The child leaves through _exit so that it runs neither the rest of the tests nor the
        // fixture's destructor, which would delete the directory the parent is using. Distinct
        // codes tell which step failed.
        if (write(ready[1], &c, 1) != 1) _exit(2);
        if (read(done[0], &c, 1) != 1) _exit(3);
        Simulator::Instance().EndSession(h);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(sim().StartSession(6, 1), 0);
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    // Waits for the child to finish, and so to give up the port, before the parent tries again.
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(Start(6), 0);
}

TEST_F(SimulatorTest, ForkedChildEndingAnInheritedSessionKeepsTheParentsLock) {
    int32_t h = Start(7);
    ASSERT_GT(h, 0);
    pid_t child = fork();
    // An flock lock belongs to the open file description, which parent and child share after a
    // fork. An explicit unlock in the child would free the parent's port as well, so ending the
    // session there must leave the lock alone.
    if (child == 0) _exit(Simulator::Instance().EndSession(h) == 1 ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    auto lock_is_free = [&] {
        // A separate open makes a new file description, so flock conflicts with the simulator's
        // lock even inside one process. Closing it drops a lock the check gained. A file that
        // cannot be opened counts as not free.
        int fd = open((dir_ + "/bus7.lock").c_str(), O_RDWR);
        bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) close(fd);
        return free;
    };
    EXPECT_FALSE(lock_is_free());
    EXPECT_TRUE(sim().Valid(h));
    sim().EndSession(h);
    EXPECT_TRUE(lock_is_free());
}
#endif

TEST_F(SimulatorTest, EmptyBusAnswersNoPresence) {
    // No bus file was written, so the session starts with an empty bus instead of failing.
    int32_t h = Start();
    ASSERT_GT(h, 0);
    EXPECT_EQ(sim().TouchReset(h), 0);
    std::vector<uint8_t> buffer = {0x55, 1, 2};
    // Without a presence pulse the transfer stops after the reset, and the caller's buffer has to
    // stay as it was.
    EXPECT_EQ(sim().BlockIO(h, buffer.data(), 3), skeinsim::result::kNoDevice);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0x55, 1, 2}));
    EXPECT_EQ(sim().TouchByte(h, 0x33), 0x33);
}

struct BadStart {
    const char *name;
    std::string text;
    // The line number expected in the message, with the colon and space that follow it, so that 2
    // does not match 20.
    const char *where;
};

class BadStartTest : public SimulatorTest, public ::testing::WithParamInterface<BadStart> {};

TEST_P(BadStartTest, FailsAndNamesFileAndLine) {
    WriteBus(0, GetParam().text);
    // The reason for a failed start goes to stderr; the return value says just that it failed.
    testing::internal::CaptureStderr();
    int32_t h = Start();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LE(h, 0);
    EXPECT_NE(err.find(dir_ + "/bus0.json:" + GetParam().where), std::string::npos) << err;
    // The failed start holds no lock: a good file is accepted next time.
    WriteBus(0, "{\"devices\": []}");
    EXPECT_GT(Start(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadStartTest,
    ::testing::Values(BadStart{"Syntax", "{\"devices\": [\n  {,}\n]}", "2: "},
                      BadStart{"MemoryTooLong",
                               "{\"devices\": [\n {\"rom\": \"" + skeinsim::RomToHex(Rom(0x08, 1)) + "\",\n  \"memory\": \"" +
                                   std::string(2 * 129, 'A') + "\"}\n]}",
                               "2: "}),
    [](const ::testing::TestParamInfo<BadStart> &info) { return std::string(info.param.name); });

TEST_F(SimulatorTest, CopiedPageIsSavedBeforeTheSessionEnds) {
    RomBytes rom = Rom(0x08, 0x42);
    DeviceRecord record = Record(rom);
    // A key the simulator has no use for must survive the rewrite of the file.
    record.extra["note"] = "kept";
    WriteBus(1, {record});
    int32_t h = Start(1);
    ASSERT_GT(h, 0);
    Block(h, Matched(rom, {0x0F, 0x40, 0x00, 0x11, 0x22, 0x33}));
    // Six placeholders fetch TA1, TA2, E/S and the three data bytes. E/S is 0x02, the offset of
    // the third byte, and the copy below repeats it.
    std::vector<uint8_t> proof = Block(h, Matched(rom, {0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(std::vector<uint8_t>(proof.begin() + 10, proof.end()), (std::vector<uint8_t>{0x40, 0x00, 0x02, 0x11, 0x22, 0x33}));
    std::vector<uint8_t> copy = Block(h, Matched(rom, {0x55, 0x40, 0x00, 0x02, 0xFF}));
    // This family answers a finished copy with zero bits, not with an alternating pattern.
    EXPECT_EQ(copy.back() >> 4, 0);

    // The file is read while the session is still open, so the save must have come with the copy
    // and not with EndSession.
    nlohmann::json saved = nlohmann::json::parse(ReadText(dir_ + "/bus1.json"));
    std::string memory = saved["devices"][0]["memory"];
    ASSERT_EQ(memory.size(), 256u);
    // Two hex digits stand for one byte, so byte address 0x40 is at text position 0x80, and 256
    // digits are the full 128 bytes.
    EXPECT_EQ(memory.substr(0x40 * 2, 6), "112233");
    EXPECT_EQ(memory.substr(0x46 * 2, 2), "FF");
    EXPECT_EQ(saved["devices"][0]["note"], "kept");
}

TEST_F(SimulatorTest, AChangeAnotherWriterSavedMidOperationIsMergedNotOverwritten) {
    const RomBytes a = Rom(0x08, 0x51), b = Rom(0x08, 0x52);
    WriteBus(1, {Record(a, std::vector<uint8_t>(128, 0x00)), Record(b)});
    const std::string path = dir_ + "/bus1.json";
    int32_t h = Start(1);
    ASSERT_GT(h, 0);
    Block(h, Matched(a, {0x0F, 0x40, 0x00, 0x11, 0x22, 0x33}));
    // The E/S byte is held back to keep the copy pending. It follows through BlockStream, because
    // a reset would abandon the command and also take up the edited file.
    Block(h, Matched(a, {0x55, 0x40, 0x00}));  // the copy waits for its last authorisation byte

    // Another writer (as `zumf sim` does it) between the reset and the copy.
    {
        // The edit lock covers load, change and save together, and the inner block releases it
        // before the session has to save its copy.
        skeinsim::BusEditLock lock(path);
        std::string error;
        ASSERT_TRUE(lock.Lock(&error)) << error;
        skeinsim::BusFileData data;
        ASSERT_TRUE(skeinsim::LoadBusFile(path, &data, &error)) << error;
        // The session never writes this byte, so the edit has to survive its save.
        data.devices[0].memory[0x10] = 0xAB;
        data.devices[0].memory[0x41] = 0xCD;  // also copied by the session: the later edit stands
        data.devices[1].alarm = true;
        data.devices.push_back(Record(Rom(0x01, 0x53)));
        ASSERT_TRUE(skeinsim::SaveBusFile(path, data, &error)) << error;
    }
    std::vector<uint8_t> last = {0x02, 0xFF};
    ASSERT_EQ(sim().BlockStream(h, last.data(), 2), 2);

    auto check_file = [&] {
        nlohmann::json saved = nlohmann::json::parse(ReadText(path));
        ASSERT_EQ(saved["devices"].size(), 3u);
        const std::string memory = saved["devices"][0]["memory"];
        EXPECT_EQ(memory.substr(0x10 * 2, 2), "AB");
        // The session copied 11 22 33 to 0x40. The middle byte is the other writer's CD, while its
        // neighbours are the session's, so the merge works byte by byte.
        EXPECT_EQ(memory.substr(0x40 * 2, 6), "11CD33");
        EXPECT_EQ(saved["devices"][1]["alarm"], true);
    };
    check_file();
    // From its next reset the session's devices are the file's.
    EXPECT_EQ(Block(h, Matched(a, {0xF0, 0x10, 0x00, 0xFF})).back(), 0xAB);
    EXPECT_EQ(Block(h, Matched(a, {0xF0, 0x41, 0x00, 0xFF})).back(), 0xCD);
    // After the search command the first two answer bits are the id bit and its complement. Device
    // a has no alarm, so it stays silent.
    std::vector<uint8_t> alarm_search = {0xEC, 0xFF, 0xFF};
    ASSERT_EQ(sim().BlockIO(h, alarm_search.data(), 3), 3);
    // Only b (family 08, serial 52) answers: id bit 0 of family 0x08 is 0 with complement 1.
    EXPECT_EQ(alarm_search[1] & 3, 2);
    // Ending the session may save again; the second check shows that this does not bring back
    // older contents.
    sim().EndSession(h);
    handles_.clear();
    check_file();
}

TEST_F(SimulatorTest, AnAlarmAnotherWriterChangedKeepsTheDevicesScratchpad) {
    const RomBytes a = Rom(0x08, 0x61);
    WriteBus(2, {Record(a)});
    const std::string path = dir_ + "/bus2.json";
    int32_t h = Start(2);
    ASSERT_GT(h, 0);
    // This data exists just in the device's scratchpad and not in the bus file, so rebuilding the
    // device from the file would lose it.
    Block(h, Matched(a, {0x0F, 0x20, 0x00, 0x5A}));
    {
        skeinsim::BusEditLock lock(path);
        std::string error;
        ASSERT_TRUE(lock.Lock(&error)) << error;
        skeinsim::BusFileData data;
        ASSERT_TRUE(skeinsim::LoadBusFile(path, &data, &error)) << error;
        data.devices[0].alarm = true;
        ASSERT_TRUE(skeinsim::SaveBusFile(path, data, &error)) << error;
    }
    // The copy comes after a reset, which takes the alarm up; the scratchpad is still there.
    Block(h, Matched(a, {0x55, 0x20, 0x00, 0x00}));
    nlohmann::json saved = nlohmann::json::parse(ReadText(path));
    EXPECT_EQ(saved["devices"][0]["alarm"], true);
    EXPECT_EQ(saved["devices"][0].value("memory", "").substr(0x20 * 2, 2), "5A");
}

TEST_F(SimulatorTest, BusFileIsReadAfreshAtEachSessionStart) {
    int32_t h = Start(2);
    EXPECT_EQ(sim().TouchReset(h), 0);
    sim().EndSession(h);
    // Written while no session is open; the next start has to find the device that the first one
    // did not have.
    WriteBus(2, {Record(Rom(0x01, 9))});
    h = Start(2);
    EXPECT_EQ(sim().TouchReset(h), 1);
}

TEST_F(SimulatorTest, BlockTransfersKeepTheirContract) {
    WriteBus(0, {Record(Rom(0x01, 9))});
    int32_t h = Start();
    // One byte more than the 1024 a block may hold, so the same buffer serves for both the refused
    // and the largest accepted length.
    std::vector<uint8_t> big(1025, 0xFF);
    sim().TraceClear();
    EXPECT_EQ(sim().BlockIO(h, big.data(), 1025), skeinsim::result::kBlockTooLong);
    EXPECT_EQ(sim().BlockStream(h, big.data(), 1025), skeinsim::result::kBlockTooLong);
    EXPECT_EQ(sim().BlockStream(h, big.data(), 0), 0);
    // A length of zero or less is handed back unchanged and, like the refused blocks, puts nothing
    // on the bus, which the trace count confirms.
    EXPECT_EQ(sim().BlockStream(h, big.data(), -5), -5);
    EXPECT_EQ(sim().TraceCount(), 0);
    EXPECT_EQ(sim().BlockStream(h, big.data(), 1024), 1024);
    EXPECT_EQ(sim().BlockStream(h + 0x100, big.data(), 4), skeinsim::result::kInvalidSession);
    EXPECT_EQ(sim().BlockIO(h, big.data(), 0), 0);
}

TEST_F(SimulatorTest, TraceRecordsEveryEventWithItsBusTime) {
    WriteBus(0, {Record(Rom(0x0C, 9))});
    int32_t h = Start();
    sim().TraceClear();
    EXPECT_EQ(sim().TouchReset(h), 1);
    EXPECT_EQ(sim().TouchByte(h, 0xCC), 0xCC);
    EXPECT_EQ(sim().TouchBit(h, 1), 1);
    // Read ROM followed by one read byte: the first byte of the ROM is the family code, so 0xFF
    // comes back as 0x0C.
    std::vector<uint8_t> two = {0x33, 0xFF};
    EXPECT_EQ(sim().BlockIO(h, two.data(), 2), 2);
    // A first argument of 0 sets the speed and 1 asks for it. Asking leaves no event, so the table
    // below has one speed entry for these two calls.
    EXPECT_EQ(sim().SkeinCom(h, 0, 1), 1);
    EXPECT_EQ(sim().SkeinCom(h, 1, 0), 1);
    EXPECT_EQ(sim().TouchReset(h), 0);  // no device in overdrive mode
    EXPECT_EQ(sim().TouchByte(h, 0xFF), 0xFF);
    EXPECT_EQ(sim().SkeinCom(h, 0, 0), 0);
    EXPECT_EQ(sim().ProgramPulse(h), 1);
    EXPECT_EQ(sim().SkeinLevel(h, 0, 1, 0), 1);
    // The pull-up is timed by the real clock, unlike the slots, which have fixed durations. The
    // test can therefore give just a lower bound for it, 3 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(sim().SkeinLevel(h, 0, 0, 0), 0);

    struct Expected {
        SkeinSimEventKind kind;
        uint8_t speed, via;
        uint32_t written, read;
        uint64_t ns;
    };
    // A byte is eight bit slots: 8 * 70000 = 560000 ns at standard speed and 8 * 10000 = 80000 ns
    // at overdrive. Speed changes take no bus time.
    const Expected expected[] = {
        {SKEINSIM_EVENT_RESET, 0, SKEINSIM_VIA_TOUCH, 0, 1, 960000},
        {SKEINSIM_EVENT_BYTE, 0, SKEINSIM_VIA_TOUCH, 0xCC, 0xCC, 560000},
        {SKEINSIM_EVENT_BIT, 0, SKEINSIM_VIA_TOUCH, 1, 1, 70000},
        {SKEINSIM_EVENT_RESET, 0, SKEINSIM_VIA_BLOCK, 0, 1, 960000},
        {SKEINSIM_EVENT_BYTE, 0, SKEINSIM_VIA_BLOCK, 0x33, 0x33, 560000},
        {SKEINSIM_EVENT_BYTE, 0, SKEINSIM_VIA_BLOCK, 0xFF, 0x0C, 560000},
        {SKEINSIM_EVENT_SPEED, 1, SKEINSIM_VIA_TOUCH, 1, 1, 0},
        {SKEINSIM_EVENT_RESET, 1, SKEINSIM_VIA_TOUCH, 0, 0, 100000},
        {SKEINSIM_EVENT_BYTE, 1, SKEINSIM_VIA_TOUCH, 0xFF, 0xFF, 80000},
        {SKEINSIM_EVENT_SPEED, 0, SKEINSIM_VIA_TOUCH, 0, 0, 0},
        {SKEINSIM_EVENT_PULSE, 0, SKEINSIM_VIA_TOUCH, 0, 0, 480000},
    };
    std::vector<SkeinSimEvent> events = Trace();
    // The extra event is the pull-up, checked separately because its length varies. This must be
    // fatal, since the loop indexes events by the table's size.
    ASSERT_EQ(events.size(), std::size(expected) + 1);
    uint64_t total = 0;
    for (size_t i = 0; i < std::size(expected); ++i) {
        const Expected &e = expected[i];
        EXPECT_EQ(events[i].kind, e.kind) << i;
        EXPECT_EQ(events[i].speed, e.speed) << i;
        EXPECT_EQ(events[i].via, e.via) << i;
        EXPECT_EQ(events[i].written, e.written) << i;
        EXPECT_EQ(events[i].read, e.read) << i;
        EXPECT_EQ(events[i].duration_ns, e.ns) << i;
        EXPECT_EQ(events[i].port, 0) << i;
        total += e.ns;
    }
    // One driver call, one block number.
    EXPECT_EQ(events[3].block, events[5].block);
    EXPECT_NE(events[2].block, events[3].block);
    const SkeinSimEvent &pullup = events.back();
    EXPECT_EQ(pullup.kind, SKEINSIM_EVENT_PULLUP);
    EXPECT_GE(pullup.duration_ns, 3000000u);
    // The fixed entries add up to 4330000 ns; with the pull-up they must equal the bus clock
    // exactly.
    EXPECT_EQ(sim().BusTimeNs(), total + pullup.duration_ns);
    sim().TraceClear();
    EXPECT_EQ(sim().TraceCount(), 0);
    EXPECT_EQ(sim().BusTimeNs(), 0u);
}

// Every kind of slot takes its time at the speed it runs at: a device at overdrive (after the
// overdrive match) and the bus at overdrive, then both back at standard speed.
TEST_F(SimulatorTest, BusTimeOfResetsBitsAndBytesAtBothSpeeds) {
    const RomBytes rom = Rom(0x0C, 10);
    WriteBus(0, {Record(rom)});
    int32_t h = Start();
    ASSERT_EQ(sim().TouchReset(h), 1);
    // The overdrive match command goes out at standard speed and the ROM bytes after it at
    // overdrive, so the speed change has to sit between them.
    ASSERT_EQ(sim().TouchByte(h, 0x69), 0x69);
    ASSERT_EQ(sim().SkeinCom(h, 0, 1), 1);
    for (uint8_t b : rom) ASSERT_EQ(sim().TouchByte(h, b), b);
    struct Step {
        int speed;
        SkeinSimEventKind kind;
        uint64_t ns;
    };
    // The overdrive steps come first: a reset at standard speed returns the device to standard
    // speed, after which it would not answer an overdrive reset.
    const Step steps[] = {{1, SKEINSIM_EVENT_RESET, 100000}, {1, SKEINSIM_EVENT_BIT, 10000},
                          {1, SKEINSIM_EVENT_BYTE, 80000},   {0, SKEINSIM_EVENT_RESET, 960000},
                          {0, SKEINSIM_EVENT_BIT, 70000},    {0, SKEINSIM_EVENT_BYTE, 560000}};
    for (const Step &step : steps) {
        // Changes speed just when needed, and before the trace is cleared, so that the speed event
        // is not counted with the step's single event.
        if (sim().SkeinCom(h, 1, 0) != step.speed) sim().SkeinCom(h, 0, step.speed);
        sim().TraceClear();
        if (step.kind == SKEINSIM_EVENT_RESET) {
            EXPECT_EQ(sim().TouchReset(h), 1) << step.speed;
        } else if (step.kind == SKEINSIM_EVENT_BIT) {
            sim().TouchBit(h, 1);
        } else {
            sim().TouchByte(h, 0xFF);
        }
        const std::vector<SkeinSimEvent> events = Trace();
        ASSERT_EQ(events.size(), 1u) << step.speed;
        EXPECT_EQ(events[0].kind, step.kind);
        EXPECT_EQ(events[0].speed, step.speed);
        EXPECT_EQ(events[0].duration_ns, step.ns) << step.speed << " " << step.kind;
        EXPECT_EQ(sim().BusTimeNs(), step.ns);
    }
}

TEST_F(SimulatorTest, SpeedAndLevelRefuseUnknownValues) {
    int32_t h = Start();
    EXPECT_EQ(sim().SkeinCom(h, 1, 0), 0);
    // The known speeds are 0 and 1. The query after the refused calls shows that none of them
    // changed the setting.
    EXPECT_LT(sim().SkeinCom(h, 0, 2), 0);
    EXPECT_LT(sim().SkeinCom(h, 7, 0), 0);
    EXPECT_LT(sim().SkeinLevel(h, 0, 2, 0), 0);
    EXPECT_EQ(sim().SkeinCom(h, 1, 0), 0);
    EXPECT_EQ(sim().SkeinCom(h + 0x100, 1, 0), skeinsim::result::kInvalidSession);
}

}  // namespace
