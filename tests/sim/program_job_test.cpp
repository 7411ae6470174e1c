// SPDX-License-Identifier: MIT
// Program jobs on the simulated EPROM devices: pages programmed in place with their used bits,
// pages that hold data moved through redirection bytes, the space check, refused runs, a device
// that takes only some bits per pulse, and a run that fails part-way and is completed later.
#include "eprom_job_support.h"

namespace eprom_job_test {
namespace {

using transport_test::Difference;
using transport_test::MemoryOf;
using transport_test::Pattern;
using transport_test::StatusOf;

constexpr int kExtPages = 256;
constexpr int kExtStatusBytes = 64 * 8;

using ProgramJobTest = EpromJobTest;

// Data reads (read memory 0xF0, extended read 0xA5) behind a selection, from the first pulse on.
size_t DataReadsAfterFirstPulse(const std::vector<SkeinSimEvent> &trace) {
    constexpr size_t kCommandAt = 9;  // behind Match ROM and the RomCode
    bool pulsed = false;
    size_t reads = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
        pulsed = pulsed || trace[i].kind == SKEINSIM_EVENT_PULSE;
        if (!pulsed || trace[i].kind != SKEINSIM_EVENT_RESET || i + kCommandAt + 1 >= trace.size()) continue;
        const SkeinSimEvent &match = trace[i + 1], &command = trace[i + 1 + kCommandAt];
        reads += match.kind == SKEINSIM_EVENT_BYTE && match.written == kMatchRom &&
                 command.kind == SKEINSIM_EVENT_BYTE && (command.written == 0xF0 || command.written == 0xA5);
    }
    return reads;
}

// The expected image of a formatted 64K-bit device with one 60-byte file DATA.1 on pages 1-3.
EpromImage FormattedWithDataFile(const Bytes &data) {
    EpromImage image(kExtPages, kExtStatusBytes, MEM_EPROM_EXT);
    image.Packet(0, Cat(Cat(ExtRoot(), StoredEntry("DATA", 1, 1, 3)), {0}));
    const auto chain = FileChain(data, {1, 2, 3});
    for (int i = 0; i < 3; ++i) image.Packet(i + 1, chain[static_cast<size_t>(i)]);
    return image;
}

TEST_P(ProgramJobTest, NewFileOnBlankDeviceIsProgrammedInPlaceWithItsUsedBits) {
    const DeviceSpec device = EpromDevice(kEpromExt64k, 0x101);
    Start({device});
    const Bytes data = Pattern(60);
    ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    ASSERT_EQ(QXFormat(bus.handle, bus.sb()), ZUMF_OK);
    ASSERT_EQ(Put("DATA", 1, data), 60);
    // Nothing reaches the device before the job runs.
    EXPECT_TRUE(MemoryOf(bus, device.rom).empty());

    bus.ClearTrace();
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    EXPECT_EQ(JobFlag(), 0);

    const EpromImage expected = FormattedWithDataFile(data);
    EXPECT_EQ(Difference(MemoryOf(bus, device.rom), expected.memory), "");
    EXPECT_EQ(Difference(StatusOf(bus, device.rom), expected.status), "");
    EXPECT_EQ(StatusOf(bus, device.rom)[kExtUsedBits], 0xF0);
    // Each page as one packet, then its used bit, in page order; no redirection.
    const std::vector<ProgramCommand> expected_order = {Data(0),  Status(64), Data(32), Status(64),
                                                        Data(64), Status(64), Data(96), Status(64)};
    EXPECT_EQ(FirstPasses(ProgramCommands(bus.Trace())), expected_order);
    // Its pages were free: the programming reads no data bytes before its pulses.
    EXPECT_EQ(DataReadsAfterFirstPulse(bus.Trace()), 0u);
}

TEST_P(ProgramJobTest, RewrittenRootMovesToTheLowestEligibleFreePage) {
    EpromImage before(kExtPages, kExtStatusBytes, MEM_EPROM_EXT);
    before.Packet(0, Cat(ExtRoot(), {0}));
    const DeviceSpec device = EpromDevice(kEpromExt64k, 0x102, &before);
    Start({device});
    const Bytes data = Pattern(10, 3);
    ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    ASSERT_EQ(Put("NEW", 1, data), 10);
    bus.ClearTrace();
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);

    // Page 1 takes the file, so the root's new packet goes to page 2; page 0 keeps its old bytes
    // and points there.
    EpromImage expected = before;
    expected.Packet(1, FileChain(data, {1})[0]);
    expected.Packet(2, Cat(Cat(ExtRoot(), StoredEntry("NEW", 1, 1, 1)), {0}));
    expected.Redirect(0, 2);
    EXPECT_EQ(Difference(MemoryOf(bus, device.rom), expected.memory), "");
    EXPECT_EQ(Difference(StatusOf(bus, device.rom), expected.status), "");
    EXPECT_EQ(StatusOf(bus, device.rom)[kExtRedirection], 0xFD);
    // The moved packet and every new page first, the redirection byte that makes it visible last.
    const std::vector<ProgramCommand> expected_order = {Data(32), Status(64), Data(64), Status(64),
                                                        Status(256), Status(64)};
    EXPECT_EQ(FirstPasses(ProgramCommands(bus.Trace())), expected_order);

    NewSession(device.rom);
    EXPECT_EQ(Get("NEW", 1), data);
}

TEST_P(ProgramJobTest, MoveTargetBelowTheMovedPageIsProgrammedFirst) {
    // Root full (three entries) and continued on page 3; pages 1 and 2 free.
    EpromImage before(kExtPages, kExtStatusBytes, MEM_EPROM_EXT);
    Bytes root = ExtRoot();
    const char *names[] = {"AAAA", "BBBB", "CCCC"};
    for (int i = 0; i < 3; ++i) root = Cat(root, StoredEntry(names[i], 1, 4 + i, 1));
    before.Packet(0, Cat(root, {3}));
    before.Packet(3, Cat(StoredEntry("DDDD", 1, 7, 1), {0}));
    for (int page = 4; page <= 7; ++page) before.Packet(page, {static_cast<uint8_t>(page), 0});
    const DeviceSpec device = EpromDevice(kEpromExt64k, 0x103, &before);
    Start({device});
    const Bytes data = Pattern(5, 9);
    ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    ASSERT_EQ(Put("NEW", 1, data), 5);
    bus.ClearTrace();
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);

    EpromImage expected = before;
    expected.Packet(1, FileChain(data, {1})[0]);
    expected.Packet(2, Cat(Cat(StoredEntry("DDDD", 1, 7, 1), StoredEntry("NEW", 1, 1, 1)), {0}));
    expected.Redirect(3, 2);
    EXPECT_EQ(Difference(MemoryOf(bus, device.rom), expected.memory), "");
    EXPECT_EQ(Difference(StatusOf(bus, device.rom), expected.status), "");
    const std::vector<ProgramCommand> expected_order = {Data(32),    Status(64), Data(64), Status(64),
                                                        Status(259), Status(64)};
    EXPECT_EQ(FirstPasses(ProgramCommands(bus.Trace())), expected_order);

    NewSession(device.rom);
    EXPECT_EQ(Get("NEW", 1), data);
    EXPECT_EQ(Get("DDDD", 1), Bytes{7});
}

TEST_P(ProgramJobTest, AlreadyRedirectedPageMovesOnFromItsTarget) {
    // Page 0 was moved to page 2 by an earlier job; page 1 holds the file it names.
    EpromImage before(kExtPages, kExtStatusBytes, MEM_EPROM_EXT);
    before.Packet(0, Cat(ExtRoot(), {0}));
    const Bytes old_data = Pattern(4, 1);
    before.Packet(1, FileChain(old_data, {1})[0]);
    before.Packet(2, Cat(Cat(ExtRoot(), StoredEntry("OLD", 1, 1, 1)), {0}));
    before.Redirect(0, 2);
    const DeviceSpec device = EpromDevice(kEpromExt64k, 0x104, &before);
    Start({device});
    const Bytes data = Pattern(6, 2);
    ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    ASSERT_EQ(Put("NEW", 1, data), 6);
    bus.ClearTrace();
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);

    // The root's packet goes to page 0's existing target, page 2, which is in use and moves on to
    // page 4 (page 3 takes the file).
    EpromImage expected = before;
    expected.Packet(3, FileChain(data, {3})[0]);
    expected.Packet(4, Cat(Cat(Cat(ExtRoot(), StoredEntry("OLD", 1, 1, 1)), StoredEntry("NEW", 1, 3, 1)), {0}));
    expected.Redirect(2, 4);
    EXPECT_EQ(Difference(MemoryOf(bus, device.rom), expected.memory), "");
    EXPECT_EQ(Difference(StatusOf(bus, device.rom), expected.status), "");
    EXPECT_EQ(StatusOf(bus, device.rom)[kExtRedirection + 0], 0xFD);
    EXPECT_EQ(StatusOf(bus, device.rom)[kExtRedirection + 2], 0xFB);

    NewSession(device.rom);
    EXPECT_EQ(Get("OLD", 1), old_data);
    EXPECT_EQ(Get("NEW", 1), data);
}

TEST_P(ProgramJobTest, MovesThatDoNotFitFailBeforeAnythingIsProgrammed) {
    // A 4-page device: root and two files use pages 0-2; a new file takes page 3, and the root
    // would need a fifth page to move to.
    EpromImage before(4, 8, MEM_EPROM);
    before.Packet(0, Cat(Cat(Cat(SmallRoot(), StoredEntry("A", 1, 1, 1)), StoredEntry("B", 1, 2, 1)), {0}));
    before.Packet(1, {0x11, 0});
    before.Packet(2, {0x22, 0});
    const DeviceSpec device = EpromDevice(kEprom1k, 0x105, &before);
    Start({device});
    ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    ASSERT_EQ(Put("C", 1, {0x33}), 1);
    const std::string file_before = bus.BusFile().dump();
    bus.ClearTrace();

    EXPECT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_FS_NO_SPACE);
    EXPECT_EQ(transport_test::CountEvents(bus.Trace(), SKEINSIM_EVENT_PULSE), 0u);
    EXPECT_EQ(bus.BusFile().dump(), file_before);
    EXPECT_EQ(JobFlag(), 1);  // still pending
}

TEST_P(ProgramJobTest, DamagedBitmapShowingARedirectionTargetFreeProgramsNothing) {
    // OLD.1 lives on page 5, moved to page 1 by an earlier job; the damaged bitmap shows page 1
    // free, so the new file's page is page 1. Programming it would redirect page 1 away and OLD.1
    // would read NEW.1's bytes.
    EpromImage before(kExtPages, kExtStatusBytes, MEM_EPROM_EXT);
    before.Packet(0, Cat(Cat(ExtRoot(), StoredEntry("OLD", 1, 5, 1)), {0}));
    const Bytes old_data = Pattern(4, 1);
    before.Packet(1, FileChain(old_data, {5})[0]);
    before.Redirect(5, 1);
    before.status[kExtUsedBits] = static_cast<uint8_t>(before.status[kExtUsedBits] | 0x02);  // page 1 "free"
    const DeviceSpec device = EpromDevice(kEpromExt64k, 0x10A, &before);
    Start({device});
    ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    ASSERT_EQ(Put("NEW", 1, Pattern(6, 2)), 6);
    const std::string file_before = bus.BusFile().dump();
    bus.ClearTrace();

    EXPECT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_FS_PAGE_STUCK);
    EXPECT_EQ(transport_test::CountEvents(bus.Trace(), SKEINSIM_EVENT_PULSE), 0u);
    EXPECT_EQ(bus.BusFile().dump(), file_before);
    NewSession(device.rom);
    EXPECT_EQ(Get("OLD", 1), old_data);
}

TEST_P(ProgramJobTest, RunWithoutAPendingJobIsRefused) {
    const DeviceSpec first = EpromDevice(kEpromExt16k, 0x106);
    const DeviceSpec second = EpromDevice(kEpromExt16k, 0x107);
    const DeviceSpec nvram = transport_test::Device(kNvram, 0x108);
    Start({first, second, nvram});

    EXPECT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_FS_NO_PROGRAM_JOB);
    // A job belongs to its device: selecting another one ends it.
    ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    ASSERT_EQ(bus.Select(second.rom), 1);
    EXPECT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_FS_NO_PROGRAM_JOB);
    ASSERT_EQ(bus.Select(first.rom), 1);
    EXPECT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_FS_NO_PROGRAM_JOB);
    // Rewritable devices take no job at all.
    ASSERT_EQ(bus.Select(nvram.rom), 1);
    EXPECT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_FS_DEVICE_UNUSABLE);
    EXPECT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_FS_NO_PROGRAM_JOB);
    // And file writes on an EPROM device without a job are refused too.
    ASSERT_EQ(bus.Select(first.rom), 1);
    EXPECT_EQ(QXFormat(bus.handle, bus.sb()), ZUMF_FS_NO_PROGRAM_JOB);
    EXPECT_TRUE(MemoryOf(bus, first.rom).empty());
    EXPECT_TRUE(StatusOf(bus, first.rom).empty());
}

TEST_P(ProgramJobTest, TwoBitsPerPulseDeviceEndsRightAndTheReducedValueCarriesOver) {
    DeviceSpec device = EpromDevice(kEpromExt64k, 0x109);
    device.extra["faults"] = {{"bits_per_pulse", 2}};
    Start({device});
    const Bytes data = Pattern(60);
    ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    ASSERT_EQ(QXFormat(bus.handle, bus.sb()), ZUMF_OK);
    ASSERT_EQ(Put("DATA", 1, data), 60);
    bus.ClearTrace();
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);

    const EpromImage expected = FormattedWithDataFile(data);
    EXPECT_EQ(Difference(MemoryOf(bus, device.rom), expected.memory), "");
    EXPECT_EQ(Difference(StatusOf(bus, device.rom), expected.status), "");

    // The value comes down once for the whole job (8 -> 4 on the first byte, 4 -> 2 on the next
    // byte that asks for more than 2 bits); every later programming call starts at 2 bits, so no
    // later first pass asks for more than 2.
    const std::vector<ProgramCommand> firsts = FirstPasses(ProgramCommands(bus.Trace()));
    std::vector<size_t> wide;
    for (size_t i = 0; i < firsts.size(); ++i) {
        int zeros = 0;
        for (int bit = 0; bit < 8; ++bit) zeros += ((firsts[i].data >> bit) & 1) == 0;
        if (zeros > 2) wide.push_back(i);
    }
    EXPECT_GT(firsts.size(), 90u);
    EXPECT_EQ(wide, (std::vector<size_t>{0, 1}));
}

TEST_P(ProgramJobTest, RunThatFailsPartWayIsCompletedByTheNextRun) {
    // The device loses programming power after 30 pulses: page 0 (18 packet bytes and its used
    // bit) is done, page 1 stops part-way.
    DeviceSpec device = EpromDevice(kEpromExt64k, 0x10A);
    device.extra["faults"] = {{"power_lost_after_pulses", 30}};
    Start({device});
    const Bytes data = Pattern(60);
    ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    ASSERT_EQ(QXFormat(bus.handle, bus.sb()), ZUMF_OK);
    ASSERT_EQ(Put("DATA", 1, data), 60);

    EXPECT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_FS_NOT_ALLOWED);
    EXPECT_EQ(JobFlag(), 1);
    const EpromImage expected = FormattedWithDataFile(data);
    const Bytes partial = MemoryOf(bus, device.rom);
    ASSERT_EQ(partial.size(), expected.memory.size());
    EXPECT_TRUE(std::equal(partial.begin(), partial.begin() + kPageSize, expected.memory.begin()));
    EXPECT_NE(Difference(partial, expected.memory), "");
    EXPECT_EQ(StatusOf(bus, device.rom)[kExtUsedBits], 0xFE);

    // Power back (a new session on a device without the fault), same state buffer: the next run
    // programs what the first left pending.
    bus.End();
    nlohmann::json file = bus.BusFile();
    file["devices"][0].erase("faults");
    zumf_test::WriteFile(bus.BusFilePath(), file.dump());
    ASSERT_GT(bus.Start(), 0);
    ASSERT_EQ(bus.Select(device.rom), 1);
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    EXPECT_EQ(JobFlag(), 0);
    EXPECT_EQ(Difference(MemoryOf(bus, device.rom), expected.memory), "");
    EXPECT_EQ(Difference(StatusOf(bus, device.rom), expected.status), "");

    NewSession(device.rom);
    EXPECT_EQ(Get("DATA", 1), data);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, ProgramJobTest, TRANSPORT_BOTH_DRIVERS, DriverName);

}  // namespace
}  // namespace eprom_job_test
