// SPDX-License-Identifier: MIT
// The simulator's bus file against a process killed at any moment: a child (bus_writer_probe)
// writes page packets and files through the library and reports each step whose call returned;
// the test kills it with SIGKILL after random delays, many times, and after every kill the bus
// file must parse and hold every reported change (the step cut short may or may not be in it).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "../sim/transport_fixture.h"
#include "image_checker.h"
#include "sim_bus.h"
#include "zumf32.h"

namespace {

using zumf_test::Rom;
using zumf_test::SimBus;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kNvram64 = 0x0A;  // 64 pages
constexpr int kPages = 64;
constexpr int kPageSize = 32;

// What bus_writer_probe writes at each step (its header gives the same rules).
constexpr int kPacketPages = 16;
constexpr int kFileSlots = 4;
constexpr int kFileMaxLength = 120;
constexpr int kPacketMaxLength = 29;

bool IsPacketStep(long step) { return step % 2 == 0; }
int PacketPage(long step) { return static_cast<int>((step / 2) % kPacketPages); }
int FileSlot(long step) { return static_cast<int>((step / 2) % kFileSlots); }
Bytes StepData(long step) {
    const int length = IsPacketStep(step) ? 1 + static_cast<int>(step % kPacketMaxLength)
                                          : static_cast<int>((step * 13) % kFileMaxLength);
    Bytes data(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>((step * 31 + i * 7 + (step >> 8)) & 0xFF);
    return data;
}
std::string SlotName(int slot) { return "F" + std::to_string(slot); }

bool PageStartsWith(const Bytes &memory, int page, const Bytes &prefix) {
    const size_t at = static_cast<size_t>(page) * kPageSize;
    return memory.size() >= at + prefix.size() && std::equal(prefix.begin(), prefix.end(), memory.begin() + static_cast<long>(at));
}

struct Child {
    int status = 0;
    bool killed = false;
    std::vector<long> confirmed;
    std::string failure;  // a "failed" line, or unparsable output
    std::chrono::steady_clock::duration elapsed{};
};

// Starts the probe from first_step, kills it after delay (unless it ends by itself first).
Child RunAndKill(const std::vector<std::string> &argv, std::chrono::microseconds delay, const std::string &out_path) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out);
    Child child;
    const auto deadline = std::chrono::steady_clock::now() + delay;
    bool ended = false;
    for (auto now = std::chrono::steady_clock::now(); now < deadline && !ended; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(1)));
        ended = waitpid(pid, &child.status, WNOHANG) == pid;
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &child.status, 0);
    }
    child.elapsed = std::chrono::steady_clock::now() - (deadline - delay);
    child.killed = WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL;
    std::istringstream lines(zumf_test::ReadFile(out_path));
    std::string word;
    long step = 0;
    while (lines >> word) {
        if (word == "confirmed" && lines >> step) {
            child.confirmed.push_back(step);
            continue;
        }
        std::string rest;
        std::getline(lines, rest);
        child.failure = word + rest;
        break;
    }
    return child;
}

// Expected contents: the last reported step of each packet page and each file slot.
struct Expected {
    std::map<int, long> page_step;
    std::map<int, long> slot_step;  // absent: no file
};

struct Totals {
    int kills = 0, before_first_step = 0, restores = 0, cut_steps_visible = 0;
    int other_damage = 0;  // image problems besides leaked pages
    long confirmed = 0;
    std::string first_damage;
};

class BusFileKill : public ::testing::Test {
  protected:
    void SetUp() override {
        zumf_test::DeviceSpec packets;
        packets.rom = zumf_test::MakeRom(kNvram64, 0xC1A5E1);
        packets.memory.assign(kPages * kPageSize, 0x5A);
        zumf_test::DeviceSpec files;
        files.rom = zumf_test::MakeRom(kNvram64, 0xC1A5E2);
        packet_rom_ = packets.rom;
        file_rom_ = files.rom;
        initial_packets_ = packets.memory;
        bus_.Add(packets).Add(files).Save();
        ASSERT_GT(bus_.Start(), 0);
        ASSERT_EQ(bus_.Select(file_rom_), ZUMF_OK);
        ASSERT_EQ(QXFormat(bus_.handle, bus_.sb()), ZUMF_OK);
        bus_.End();
        clean_files_ = bus_.Memory(file_rom_);
        ASSERT_EQ(clean_files_.size(), static_cast<size_t>(kPages * kPageSize));
    }

    std::vector<std::string> ProbeArgs(long first, long last) const {
        return {std::string(ZUMF_BINARY_DIR) + "/testprograms/bus_writer_probe", std::to_string(bus_.port_type()),
                std::to_string(bus_.port_number()), zumf_test::RomHex(packet_rom_), zumf_test::RomHex(file_rom_),
                std::to_string(first), std::to_string(last)};
    }

    // The bus file after a kill: it parses, both devices are there with whole memories, and every
    // reported step is in it; in_flight is the step that was cut short. Returns the failure text.
    std::string Check(const Expected &expected, long in_flight, std::vector<std::string> *image_problems,
                      bool *cut_visible) {
        nlohmann::json doc;
        const std::string text = zumf_test::ReadFile(bus_.BusFilePath());
        try {
            doc = nlohmann::json::parse(text);
        } catch (const std::exception &e) {
            return std::string("bus file does not parse: ") + e.what();
        }
        if (!doc.is_object() || !doc.contains("devices") || !doc["devices"].is_array() || doc["devices"].size() != 2)
            return "bus file lost its devices";
        Bytes memory[2];
        const Rom roms[2] = {packet_rom_, file_rom_};
        for (int i = 0; i < 2; ++i) {
            const nlohmann::json &d = doc["devices"][static_cast<size_t>(i)];
            if (d.value("rom", "") != zumf_test::RomHex(roms[i])) return "device " + std::to_string(i) + " changed its rom";
            memory[i] = zumf_test::FromHex(d.value("memory", ""));
            if (memory[i].size() != static_cast<size_t>(kPages * kPageSize))
                return "device " + std::to_string(i) + " memory has " + std::to_string(memory[i].size()) + " bytes";
        }
        const bool cut_is_packet = in_flight >= 0 && IsPacketStep(in_flight);
        for (int page = 0; page < kPacketPages; ++page) {
            const auto it = expected.page_step.find(page);
            const bool before = it == expected.page_step.end()
                                    ? std::equal(memory[0].begin() + page * kPageSize, memory[0].begin() + (page + 1) * kPageSize,
                                                 initial_packets_.begin() + page * kPageSize)
                                    : PageStartsWith(memory[0], page, transport_test::EncodePacket(page, StepData(it->second)));
            const bool cut = cut_is_packet && PacketPage(in_flight) == page &&
                             PageStartsWith(memory[0], page, transport_test::EncodePacket(page, StepData(in_flight)));
            if (cut && !before) *cut_visible = true;
            if (!before && !cut)
                return "page " + std::to_string(page) + " lost step " +
                       (it == expected.page_step.end() ? std::string("(initial)") : std::to_string(it->second));
        }
        const zumf_test::ImageReport image = zumf_test::CheckImage(memory[1], kPages, MEM_NVRAM);
        *image_problems = image.problems;
        if (!image.readable) return "file device image unreadable: " + image.Describe();
        for (int slot = 0; slot < kFileSlots; ++slot) {
            const zumf_test::ImageFile *file = zumf_test::FindFile(image.root, SlotName(slot), 1);
            const auto it = expected.slot_step.find(slot);
            const bool before = it == expected.slot_step.end() ? file == nullptr
                                                               : file && file->contents == StepData(it->second);
            const bool cut_slot = in_flight >= 0 && !IsPacketStep(in_flight) && FileSlot(in_flight) == slot;
            const bool cut = cut_slot && (file == nullptr || file->contents == StepData(in_flight));
            if (cut && !before) *cut_visible = true;
            if (!before && !cut)
                return "file " + SlotName(slot) + ".1 lost step " +
                       (it == expected.slot_step.end() ? std::string("(none)") : std::to_string(it->second)) + "\n" +
                       image.Describe();
        }
        return "";
    }

    // Puts the freshly formatted image back on the file device (no session is running).
    void RestoreFileDevice() {
        nlohmann::json doc = bus_.BusFile();
        doc["devices"][1]["memory"] = zumf_test::Hex(clean_files_);
        const std::string temp = bus_.BusFilePath() + ".restore";
        zumf_test::WriteFile(temp, doc.dump(1));
        std::filesystem::rename(temp, bus_.BusFilePath());
    }

    SimBus bus_{zumf_test::Driver::Fallback};
    Rom packet_rom_, file_rom_;
    Bytes initial_packets_, clean_files_;
};

TEST_F(BusFileKill, EveryConfirmedChangeSurvivesAKillAtAnyMoment) {
    constexpr int kKills = 300;
    // A quarter of the kills during the probe's start-up (loading, session start, first save),
    // the rest within its first 30 ms of steps. Start-up takes longer in the sanitizer build, so
    // it is measured first: a run without steps.
    const Child calibration = RunAndKill(ProbeArgs(0, -1), std::chrono::seconds(5), bus_.dir() + "/probe.out");
    ASSERT_TRUE(WIFEXITED(calibration.status) && WEXITSTATUS(calibration.status) == 0) << calibration.failure;
    const int startup_us =
        static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(calibration.elapsed).count());
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> early(0, startup_us), late(startup_us, startup_us + 30000);
    std::uniform_int_distribution<int> which(0, 3);

    Expected expected;
    Totals totals;
    long next_step = 0;
    const std::string out_path = bus_.dir() + "/probe.out";
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < kKills; ++round) {
        const std::chrono::microseconds delay(which(random) == 0 ? early(random) : late(random));
        const Child child = RunAndKill(ProbeArgs(next_step, next_step + 1000000), delay, out_path);
        ASSERT_TRUE(child.killed) << "round " << round << ": the probe ended by itself (status " << child.status
                                  << "): " << child.failure;
        ASSERT_TRUE(child.failure.empty()) << "round " << round << ": " << child.failure;
        ++totals.kills;
        for (size_t i = 0; i < child.confirmed.size(); ++i) {
            ASSERT_EQ(child.confirmed[i], next_step + static_cast<long>(i)) << "round " << round;
            const long step = child.confirmed[i];
            (IsPacketStep(step) ? expected.page_step[PacketPage(step)] : expected.slot_step[FileSlot(step)]) = step;
        }
        if (child.confirmed.empty()) ++totals.before_first_step;
        totals.confirmed += static_cast<long>(child.confirmed.size());
        next_step += static_cast<long>(child.confirmed.size());

        std::vector<std::string> problems;
        bool cut_visible = false;
        const std::string failure = Check(expected, next_step, &problems, &cut_visible);
        ASSERT_EQ(failure, "") << "after the kill of round " << round << " (delay " << delay.count()
                               << " us, next step " << next_step << "); bus file:\n"
                               << zumf_test::ReadFile(bus_.BusFilePath());
        if (cut_visible) ++totals.cut_steps_visible;
        if (!problems.empty()) {
            // A kill between the writes of one file operation may leave pages marked used that no
            // file holds; that is the file structure's business, not the bus file's, so it is
            // counted and shown, not failed. Start over from a clean image so later steps have room.
            for (const std::string &p : problems) {
                if (p.find(zumf_test::kLeakedPageProblem) != std::string::npos) continue;
                if (totals.other_damage++ == 0) totals.first_damage = p;
                break;
            }
            RestoreFileDevice();
            expected.slot_step.clear();
            ++totals.restores;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // The bus is still usable: a last run to its end.
    const Child last = RunAndKill(ProbeArgs(next_step, next_step + 20), std::chrono::seconds(5), out_path);
    EXPECT_FALSE(last.killed) << "the last run did not finish within 5 s";
    EXPECT_TRUE(WIFEXITED(last.status) && WEXITSTATUS(last.status) == 0) << last.failure;
    EXPECT_EQ(last.confirmed.size(), 21u);

    int leftovers = 0;
    for (const auto &entry : std::filesystem::directory_iterator(bus_.dir()))
        if (entry.path().filename().string().rfind("bus0.json.tmp.", 0) == 0) ++leftovers;
    std::printf("start-up %d us; kills %d (before the first step %d), steps confirmed %ld, cut steps found saved %d, file device "
                "restored %d (damage besides leaked pages %d), temporary files left %d, %.1f s\n",
                startup_us, totals.kills, totals.before_first_step, totals.confirmed, totals.cut_steps_visible, totals.restores,
                totals.other_damage, leftovers, seconds);
    if (!totals.first_damage.empty()) std::printf("first damage besides leaked pages: %s\n", totals.first_damage.c_str());
    EXPECT_GT(totals.confirmed, totals.kills) << "the kills came too early to test anything";
    // A session start removes what killed saves left; the last run ended normally.
    EXPECT_EQ(leftovers, 0) << "temporary files of killed saves left beside the bus file";
}

// `zumf sim` changing the bus while the probe writes to it in its own session: every step the probe
// confirmed and every edit the tool confirmed are in the bus file at the end, on the same devices.
TEST_F(BusFileKill, ToolEditsDuringTheWritesAndTheWritesAreAllKept) {
    constexpr long kSteps = 6000;
    const std::string out_path = bus_.dir() + "/probe.out";
    std::atomic<bool> running{true};
    Child writer;
    std::thread probe([&] {
        writer = RunAndKill(ProbeArgs(0, kSteps - 1), std::chrono::seconds(120), out_path);
        running = false;
    });
    const std::vector<std::string> env = bus_.ProgramEnvironment();
    bool alarm[2] = {false, false};
    const Rom roms[2] = {packet_rom_, file_rom_};
    int edits = 0, edits_while_writing = 0;
    while (running || edits < 2) {
        const int d = edits % 2;
        alarm[d] = !alarm[d];
        const bool during = running;
        const zumf_test::ProcessResult r =
            zumf_test::RunProgram({ZUMF_TOOL_PATH, "sim", "alarm", zumf_test::RomHex(roms[d]), alarm[d] ? "on" : "off"}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        ++edits;
        if (during && running) ++edits_while_writing;
    }
    probe.join();
    ASSERT_FALSE(writer.killed);
    ASSERT_TRUE(WIFEXITED(writer.status) && WEXITSTATUS(writer.status) == 0) << writer.failure;
    ASSERT_EQ(writer.confirmed.size(), static_cast<size_t>(kSteps)) << writer.failure;

    Expected expected;
    for (long step : writer.confirmed)
        (IsPacketStep(step) ? expected.page_step[PacketPage(step)] : expected.slot_step[FileSlot(step)]) = step;
    std::vector<std::string> problems;
    bool cut_visible = false;
    EXPECT_EQ(Check(expected, -1, &problems, &cut_visible), "") << zumf_test::ReadFile(bus_.BusFilePath());
    EXPECT_TRUE(problems.empty()) << problems.front();
    const nlohmann::json doc = bus_.BusFile();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(doc["devices"][static_cast<size_t>(i)]["alarm"], alarm[i]) << "device " << i;
    std::printf("%ld steps written, %d alarm edits by the tool, %d of them while the steps ran, %.1f s\n", kSteps, edits,
                edits_while_writing, std::chrono::duration<double>(writer.elapsed).count());
    EXPECT_GE(edits_while_writing, 10) << "the edits did not overlap the writes";
}

}  // namespace
