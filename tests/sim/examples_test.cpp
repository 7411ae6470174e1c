// SPDX-License-Identifier: MIT
// The C examples in examples/ run as an application developer runs them, against a simulated bus
// set up by the fixture, on both simulator builds. Device contents are checked in the bus file.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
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

constexpr int kPageSize = 32;
constexpr int kFileBytesPerPage = 28;
const Rom kNvram = MakeRom(0x0C, 0x0E0E01);
const Rom kEprom = MakeRom(0x0B, 0x0E0E02);
const Rom kSensor = MakeRom(0x10, 0x0E0E03);

class ExamplesTest : public ::testing::TestWithParam<Driver> {
  protected:
    void SetUp() override {
        bus_ = std::make_unique<SimBus>(GetParam());
        bus_->Add(kNvram).Add(kEprom).Add(kSensor).Save();
    }

    ProcessResult Run(const std::string &example, const std::vector<std::string> &args,
                      const std::string &input = "") const {
        std::vector<std::string> argv{std::string(ZUMF_EXAMPLES_DIR) + "/" + example};
        argv.insert(argv.end(), args.begin(), args.end());
        return zumf_test::RunProgram(argv, bus_->ProgramEnvironment(),
                                     input);
    }

    // The data of a file as it lies on the device: its page packets followed through their
    // continuation bytes, read from the bus file.
    std::string FileOnDevice(const Rom &rom, int start_page) const {
        const std::vector<uint8_t> memory = bus_->Memory(rom);
        std::string data;
        for (int page = start_page, hops = 0; page != 0 && hops < 256; ++hops) {
            const size_t at = static_cast<size_t>(page) * kPageSize;
            if (at + kPageSize > memory.size()) break;
            const int length = memory[at];
            if (length < 1 || length > kFileBytesPerPage + 1) break;
            data.append(memory.begin() + at + 1, memory.begin() + at + length);  // without the continuation byte
            page = memory[at + length];
        }
        return data;
    }

    std::unique_ptr<SimBus> bus_;
};

TEST_P(ExamplesTest, ListDevicesPrintsEveryRegistrationNumber) {
    ProcessResult r = Run("list_devices", {});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> lines;
    std::stringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.insert(line);
    EXPECT_EQ(lines, (std::set<std::string>{RomHex(kNvram), RomHex(kEprom), RomHex(kSensor)}));
}

TEST_P(ExamplesTest, WriteFileThenReadFileOnNvram) {
    const std::string text = "seventy bytes of text that take three pages of the device's memory..";
    ProcessResult w = Run("write_file", {"--format", RomHex(kNvram), "NOTE.7"}, text);
    ASSERT_EQ(w.status, 0) << w.err;
    // The lowest free page after the format (page 0 root, pages 1-2 the bitmap) holds the start.
    EXPECT_EQ(FileOnDevice(kNvram, 3), text);

    ProcessResult r = Run("read_file", {RomHex(kNvram), "NOTE.7"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);

    // Writing again replaces the file.
    ASSERT_EQ(Run("write_file", {RomHex(kNvram), "NOTE.7"}, "short").status, 0);
    EXPECT_EQ(Run("read_file", {RomHex(kNvram), "NOTE.7"}).out, "short");
}

TEST_P(ExamplesTest, ProgramJobWritesAFileOnEprom) {
    const std::string text = "programmed once";
    ProcessResult p = Run("program_job", {"--format", RomHex(kEprom), "LOG.1"}, text);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(FileOnDevice(kEprom, 1), text);  // page 0 is the root directory

    ProcessResult r = Run("read_file", {RomHex(kEprom), "LOG.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);
}

struct FailureCase {
    const char *example;
    std::vector<std::string> args;
    int status;
    const char *message;
};

TEST_P(ExamplesTest, FailuresNameTheResultCode) {
    ASSERT_EQ(Run("write_file", {"--format", RomHex(kNvram), "NOTE.1"}, "formatted").status, 0);
    const std::vector<FailureCase> cases = {
        {"read_file", {RomHex(kNvram), "NONE.1"}, 1, "QXOpenFile: ZUMF_FS_NOT_FOUND"},
        {"write_file", {RomHex(kEprom), "LOG.1"}, 1, "ZUMF_FS_NO_PROGRAM_JOB"},
        {"program_job", {RomHex(kNvram), "LOG.1"}, 1, "QXCreateProgramJob: ZUMF_FS_DEVICE_UNUSABLE"},
        {"read_file", {"0C00", "NONE.1"}, 2, "usage"},
        {"write_file", {RomHex(kNvram), "TOOLONG.1"}, 2, "usage"},
    };
    for (const FailureCase &c : cases) {
        ProcessResult r = Run(c.example, c.args, "x");
        EXPECT_EQ(r.status, c.status) << c.example << " " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.example << ": " << r.err;
    }
    // Nothing was written to the EPROM by the refused write.
    EXPECT_EQ(bus_->Memory(kEprom), std::vector<uint8_t>(bus_->Memory(kEprom).size(), 0xFF));
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, ExamplesTest, ::testing::Values(Driver::Fallback, Driver::Native),
                         [](const ::testing::TestParamInfo<Driver> &info) { return zumf_test::DriverName(info.param); });

}  // namespace
