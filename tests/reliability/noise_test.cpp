// SPDX-License-Identifier: MIT
// File round trips on a noisy bus: every bit the port driver reads back is flipped with a given
// probability (the fault-injecting driver over the simulator). Each round trip writes a file of
// random length and content in one session, reads it back in a new session and deletes it, all
// through the noisy driver, retrying a failed operation a few times as an application would.
// What must hold: a read that reports success returns exactly the bytes written, whether the
// write reported success or not; a file written successfully is never reported absent; the
// device stays a valid file structure (checked with the image checker after every round trip):
// a failed operation may leave pages marked used that nothing holds, or the file itself, and then
// the freshly formatted image is put back; any other damage fails the test. The same sequence
// runs once without noise first, as the reference for the bus traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fault_port.h"
#include "image_checker.h"
#include "sim_bus.h"
#include "test_clock.h"
#include "zumf32.h"

namespace {

using zumf_test::Driver;
using zumf_test::FaultPort;
using zumf_test::Rom;
using zumf_test::SimBus;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kNvramFamily = 0x0C;  // 256 pages
constexpr int kPages = 256;
constexpr int kRoundTrips = 10000;
constexpr int kMaxLength = 200;
constexpr int kAttempts = 3;  // the application's own tries per operation
constexpr uint32_t kContentSeed = 20261222;
constexpr int kFlipSeed = 7;
constexpr uint8_t kMatchRom = 0x55;
constexpr uint8_t kReadMemory = 0xF0;
constexpr uint8_t kWriteScratchpad = 0x0F;

Bytes Entry(const std::string &name, int extension) { return zumf_test::FileEntryRecord(name, extension); }

struct Figures {
    int round_trips = 0;
    int writes_ok = 0;
    int writes_landed_anyway = 0;  // write reported failure, yet the file reads back
    int reads_ok = 0;
    int reads_absent = 0;          // reported not found (after a failed write)
    int deletes_ok = 0;
    int retries_write = 0, retries_read = 0, retries_delete = 0;
    int corruptions = 0;           // success reported with other bytes, or a written file missing
    int restores = 0;              // image damaged or file left behind: formatted image put back
    int damaged = 0;               // damage other than leaked pages
    int files_left = 0;            // every delete attempt failed
    int64_t resets = 0, bytes = 0, flipped = 0;
    int64_t page_reads = 0, scratchpad_writes = 0;
    double seconds = 0;
    std::string first_corruption, first_damage;
};

struct NoiseCase {
    const char *name;
    const char *id;  // test name suffix
    double rate;
};

// One formatted NVRAM device on port 0, reached through the fault-injecting driver.
class NoiseRoundTrips : public ::testing::TestWithParam<NoiseCase> {
  protected:
    void SetUp() override {
        if (!zumf_test::FaultyAvailable()) GTEST_SKIP() << "no fault-injecting driver in this build";
        rom_ = zumf_test::MakeRom(kNvramFamily, 0x9015E0);
        bus_.Add(rom_).Save();
        ASSERT_TRUE(FaultPort::Off());
        ASSERT_GT(bus_.Start(), 0);
        ASSERT_EQ(bus_.Select(rom_), ZUMF_OK);
        ASSERT_EQ(QXFormat(bus_.handle, bus_.sb()), ZUMF_OK);
        bus_.End();
        clean_ = bus_.Memory(rom_);
        ASSERT_EQ(clean_.size(), static_cast<size_t>(kPages * 32));
        ASSERT_TRUE(zumf_test::CheckImage(clean_, kPages, MEM_NVRAM).ok());

    }

    // The packet cache keeps pages for 8 s, across sessions: a read session must read the device.
    void EmptyPacketCache() { reliability_test::ForgetCache(); }

    // Counts the page read and scratchpad write commands of the simulator's trace on the noisy
    // port, then clears the trace.
    void CountCommands(Figures *f) {
        std::vector<SkeinSimEvent> events = bus_.Trace();
        events.erase(std::remove_if(events.begin(), events.end(),
                                    [&](const SkeinSimEvent &e) { return e.port != bus_.port_number(); }),
                     events.end());
        for (const Bytes &block : zumf_test::Summarise(events).blocks) {
            if (block.size() < 10 || block[0] != kMatchRom) continue;
            if (block[9] == kReadMemory) ++f->page_reads;
            if (block[9] == kWriteScratchpad) ++f->scratchpad_writes;
        }
        bus_.ClearTrace();
    }

    void RestoreCleanImage() {
        nlohmann::json doc = bus_.BusFile();
        for (auto &d : doc["devices"])
            if (d.value("rom", "") == zumf_test::RomHex(rom_)) d["memory"] = zumf_test::Hex(clean_);
        zumf_test::WriteFile(bus_.BusFilePath(), doc.dump(1));
    }

    Figures Run(double rate, int round_trips);

    SimBus bus_{Driver::Faulty};
    Rom rom_;
    Bytes clean_;
};

Figures NoiseRoundTrips::Run(double rate, int round_trips) {
    Figures f;
    EXPECT_TRUE(FaultPort::Configure({{"read_flip_rate", rate}, {"read_flip_seed", kFlipSeed}}));
    std::mt19937 random(kContentSeed);
    std::uniform_int_distribution<int> length_of(0, kMaxLength), byte_of(0, 255);
    Bytes entry = Entry("NOIS", 1);
    Bytes buffer(kMaxLength + 64);
    const auto started = std::chrono::steady_clock::now();
    bus_.Start();  // selects the trace of the simulator behind the driver
    bus_.End();
    bus_.ClearTrace();
    for (int trip = 0; trip < round_trips; ++trip) {
        Bytes data(static_cast<size_t>(length_of(random)));
        for (uint8_t &b : data) b = static_cast<uint8_t>(byte_of(random));
        const int16_t length = static_cast<int16_t>(data.size());
        ++f.round_trips;

        // Write session.
        bool written = false;
        if (bus_.Start() > 0 && bus_.Select(rom_) == ZUMF_OK) {
            for (int attempt = 0; attempt < kAttempts && !written; ++attempt) {
                if (attempt > 0) ++f.retries_write;
                int16_t space = 0;
                const int16_t fh = QXCreateFile(bus_.handle, bus_.sb(), &space, entry.data());
                if (fh == ZUMF_FS_EXISTS) break;  // an earlier attempt did land
                if (fh < 0) continue;
                written = QXWriteFile(bus_.handle, bus_.sb(), fh, data.data(), length) == length;
                if (!written) QXCloseFile(bus_.handle, bus_.sb(), fh);
            }
        }
        bus_.End();
        if (written) ++f.writes_ok;

        // Read session, from the device itself.
        EmptyPacketCache();
        bool read = false, absent = false, delete_said_absent = false;
        if (bus_.Start() > 0 && bus_.Select(rom_) == ZUMF_OK) {
            for (int attempt = 0; attempt < kAttempts && !read && !absent; ++attempt) {
                if (attempt > 0) ++f.retries_read;
                const int16_t fh = QXOpenFile(bus_.handle, bus_.sb(), entry.data());
                if (fh == ZUMF_FS_NOT_FOUND) {
                    // Only a directory page that passed its CRC can say so: wrong for a written file.
                    absent = !written;
                    if (written) {
                        ++f.corruptions;
                        if (f.first_corruption.empty())
                            f.first_corruption = "round trip " + std::to_string(trip) + ": written file not found";
                    }
                    continue;
                }
                if (fh < 0) continue;
                std::fill(buffer.begin(), buffer.end(), 0xEE);
                const int16_t n = QXReadFile(bus_.handle, bus_.sb(), fh, buffer.data(), static_cast<int16_t>(buffer.size()));
                QXCloseFile(bus_.handle, bus_.sb(), fh);
                if (n < 0) continue;
                read = true;
                if (Bytes(buffer.begin(), buffer.begin() + n) != data) {
                    ++f.corruptions;
                    if (f.first_corruption.empty())
                        f.first_corruption = "round trip " + std::to_string(trip) + ": read " + std::to_string(n) +
                                             " bytes, wrote " + std::to_string(length) + (written ? "" : " (write failed)");
                }
            }
            if (absent && zumf_test::FindFile(zumf_test::CheckImage(bus_.Memory(rom_), kPages, MEM_NVRAM).root, "NOIS", 1)) {
                ++f.corruptions;  // the device holds it: "not found" was wrong
                if (f.first_corruption.empty())
                    f.first_corruption = "round trip " + std::to_string(trip) + ": file on the device reported not found";
            }
            bool deleted = false;
            for (int attempt = 0; attempt < kAttempts && !deleted; ++attempt) {
                if (attempt > 0) ++f.retries_delete;
                const int16_t r = QXDeleteFile(bus_.handle, bus_.sb(), entry.data());
                deleted = r == ZUMF_OK || r == ZUMF_FS_NOT_FOUND;
                delete_said_absent = r == ZUMF_FS_NOT_FOUND;
            }
            if (deleted) ++f.deletes_ok;
        }
        bus_.End();
        if (read) ++f.reads_ok;
        if (absent) ++f.reads_absent;
        if (read && !written) ++f.writes_landed_anyway;
        CountCommands(&f);

        // The device must still be a valid structure without the file; else it is put back.
        const zumf_test::ImageReport image = zumf_test::CheckImage(bus_.Memory(rom_), kPages, MEM_NVRAM);
        const bool left = zumf_test::FindFile(image.root, "NOIS", 1) != nullptr;
        if (left && delete_said_absent) {
            ++f.corruptions;
            if (f.first_corruption.empty())
                f.first_corruption = "round trip " + std::to_string(trip) + ": delete reported the file not found";
        }
        if (left) ++f.files_left;
        if (!image.ok() || left) {
            // A failed operation may leave pages marked used that nothing holds (its bitmap
            // write landed, its directory write did not), or the file itself; nothing else.
            for (const std::string &problem : image.problems) {
                if (problem.find(zumf_test::kLeakedPageProblem) != std::string::npos) continue;
                ++f.damaged;
                if (f.first_damage.empty())
                    f.first_damage = "round trip " + std::to_string(trip) + ": " + image.Describe();
                break;
            }
            RestoreCleanImage();
            EmptyPacketCache();  // the library must not go on from what it cached of the damage
            ++f.restores;
        }
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    f.resets = FaultPort::Count("QXTouchReset");
    f.bytes = FaultPort::Count("QXTouchByte");
    f.flipped = FaultPort::Count("flipped_bits");
    return f;
}

void PrintRow(const char *what, const Figures &f, const Figures *reference) {
    auto extra = [&](int64_t value, int64_t base) { return reference ? value - base : int64_t{0}; };
    std::printf("%-8s %6d %7d %7d %6d %5d %7d/%d/%d %8lld %8lld %9lld %9lld %9lld %3d %7d %5d %6d %7.1f\n", what, f.round_trips,
                f.writes_ok, f.reads_ok, f.reads_absent, f.writes_landed_anyway, f.retries_write, f.retries_read,
                f.retries_delete, static_cast<long long>(f.flipped),
                static_cast<long long>(reference ? extra(f.page_reads, reference->page_reads) : f.page_reads),
                static_cast<long long>(reference ? extra(f.scratchpad_writes, reference->scratchpad_writes) : f.scratchpad_writes),
                static_cast<long long>(reference ? extra(f.resets, reference->resets) : f.resets),
                static_cast<long long>(reference ? extra(f.bytes, reference->bytes) : f.bytes), f.corruptions, f.restores,
                f.files_left, f.damaged, f.seconds);
}

TEST_P(NoiseRoundTrips, SuccessfulReadsReturnExactlyTheBytesWritten) {
    const NoiseCase &c = GetParam();
    const Figures quiet = Run(0.0, kRoundTrips);
    // Without noise everything succeeds at the first try and every read reaches the device.
    EXPECT_EQ(quiet.writes_ok, kRoundTrips);
    EXPECT_EQ(quiet.reads_ok, kRoundTrips);
    EXPECT_EQ(quiet.deletes_ok, kRoundTrips);
    EXPECT_EQ(quiet.retries_write + quiet.retries_read + quiet.retries_delete, 0);
    EXPECT_EQ(quiet.restores, 0);
    EXPECT_EQ(quiet.flipped, 0);
    EXPECT_GE(quiet.page_reads, kRoundTrips) << "the read sessions were served from the packet cache";

    const Figures noisy = Run(c.rate, kRoundTrips);
    std::printf("rate %g, flip seed %d, content seed %u, %d tries per operation. wr~ok: write reported failure, "
                "file read back; retry: the test's own; pg reads .. bytes: totals without noise, extra with it "
                "(the library's retries and the test's); bad: wrong answers; restore: formatted image put back "
                "(left: file not deleted); damage: besides leaked pages\n",
                c.rate, kFlipSeed, kContentSeed, kAttempts);
    std::printf("%-8s %6s %7s %7s %6s %5s %11s %8s %8s %9s %9s %9s %3s %7s %5s %6s %7s\n", "run", "trips", "wr ok", "rd ok",
                "absent", "wr~ok", "retry w/r/d", "flipped", "pg reads", "scr wr", "resets", "bytes", "bad", "restore",
                "left", "damage", "seconds");
    PrintRow("quiet", quiet, nullptr);
    PrintRow(c.name, noisy, &quiet);
    EXPECT_EQ(noisy.corruptions, 0) << noisy.first_corruption;
    EXPECT_EQ(noisy.damaged, 0) << noisy.first_damage;
    EXPECT_GT(noisy.flipped, 0);
}

const NoiseCase kRates[] = {{"1e-4", "OneIn10000", 1e-4}, {"1e-3", "OneIn1000", 1e-3}, {"1e-2", "OneIn100", 1e-2}};

INSTANTIATE_TEST_SUITE_P(ReadBitErrorRates, NoiseRoundTrips, ::testing::ValuesIn(kRates),
                         [](const auto &info) { return std::string(info.param.id); });

}  // namespace
