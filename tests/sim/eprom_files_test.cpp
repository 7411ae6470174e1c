// SPDX-License-Identifier: MIT
// The file structure on EPROM devices end to end: a blank device formatted, a directory made,
// files put and an add file appended inside program jobs, programmed, then read back in a new
// session and in a new process from the bus file alone, and decoded by the image checker.
#include <algorithm>
#include <sstream>

#include "eprom_job_support.h"
#include "image_checker.h"

namespace eprom_job_test {
namespace {

using transport_test::Pattern;

struct EpromCase {
    const char *name;
    uint8_t family;
    int pages;
    int memory_type;
    bool second_job;  // room for a second job that appends and rewrites the root
};

const EpromCase kCases[] = {
    {"Eprom1k", kEprom1k, 4, MEM_EPROM, false},
    {"EpromSwitch", kEpromSwitch, 4, MEM_EPROM_SWITCH, false},
    {"EpromExt16k", kEpromExt16k, 64, MEM_EPROM_EXT, true},
    {"EpromExt64k", kEpromExt64k, 256, MEM_EPROM_EXT, true},
};

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Driver, EpromCase>> &info) {
    return zumf_test::DriverName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

// A directory path record from the root: names of 4 characters.
Bytes PathTo(const std::vector<std::string> &names) {
    Bytes path(ZUMF_DIRECTORY_PATH_SIZE, 0);
    path[ZUMF_DIRECTORY_PATH_COUNT] = static_cast<uint8_t>(names.size());
    path[ZUMF_DIRECTORY_PATH_REFERENCE] = '\\';
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string n = Padded(names[i]);
        std::copy(n.begin(), n.end(), path.begin() + ZUMF_DIRECTORY_PATH_NAMES + 4 * static_cast<long>(i));
    }
    return path;
}

// Bytes of an open add file as QXReadFile delivers them: whole pages of 28 bytes.
Bytes WholePages(Bytes data) {
    data.resize((data.size() + 27) / 28 * 28, 0xFF);
    return data;
}

// Data that does not end in 0xFF, so the end of an open add file is where its data ends.
Bytes Data(size_t n, uint8_t salt) {
    Bytes d = Pattern(n, salt);
    if (!d.empty() && d.back() == 0xFF) d.back() = 0x00;
    return d;
}

class EpromFilesTest : public ::testing::TestWithParam<std::tuple<Driver, EpromCase>>, public EpromJobBase {
  protected:
    EpromFilesTest() : EpromJobBase(std::get<0>(GetParam())) {}
    const EpromCase &Case() const { return std::get<1>(GetParam()); }

    int16_t ChangeTo(const std::vector<std::string> &names) {
        Bytes path = PathTo(names);
        return QXChangeDirectory(bus.handle, bus.sb(), 0, path.data());
    }
    int16_t Append(const std::string &name, const Bytes &data, bool create) {
        Bytes e = Entry(name, 100);
        int16_t space = 0;
        const int16_t h = create ? QXCreateFile(bus.handle, bus.sb(), &space, e.data())
                                 : QXOpenFile(bus.handle, bus.sb(), e.data());
        if (h < 0) return h;
        Bytes copy = data;
        const int16_t r = QXWriteAddFile(bus.handle, bus.sb(), h, 1, 0, copy.data(), static_cast<int16_t>(copy.size()));
        QXCloseFile(bus.handle, bus.sb(), h);
        return r;
    }
};

TEST_P(EpromFilesTest, FilesPutInJobsReadBackFromTheBusAlone) {
    const EpromCase &c = Case();
    const DeviceSpec device = EpromDevice(c.family, 0x300 + c.family);
    Start({device});

    // Small devices: root, SUB, one file inside and the add file fill the four pages.
    const Bytes inside = Data(c.second_job ? 70 : 20, 1);
    const Bytes log_first = Data(c.second_job ? 40 : 20, 2);
    const Bytes log_second = Data(8, 3);
    const Bytes big = Data(100, 4);
    ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK);
    ASSERT_EQ(QXFormat(bus.handle, bus.sb()), ZUMF_OK);
    Bytes sub = {'S', 'U', 'B', ' '};
    ASSERT_EQ(QXDirectoryMR(bus.handle, bus.sb(), 0, sub.data()), ZUMF_OK);
    ASSERT_EQ(ChangeTo({"SUB"}), ZUMF_OK);
    ASSERT_EQ(Put("INSD", 1, inside), static_cast<int16_t>(inside.size()));
    ASSERT_EQ(ChangeTo({}), ZUMF_OK);
    ASSERT_EQ(Append("LOG", log_first, true), static_cast<int16_t>(log_first.size()));
    ASSERT_EQ(Append("LOG", log_second, false), static_cast<int16_t>(log_second.size()));
    if (c.second_job) {
        ASSERT_EQ(Put("BIG", 2, big), 100);
    }
    ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);

    Bytes log = Cat(log_first, log_second);
    const Bytes added = Data(30, 5);
    const Bytes late = Data(30, 6);
    if (c.second_job) {
        // A second job: the add file grows and a new root entry moves the programmed root.
        ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK);
        ASSERT_EQ(Append("LOG", added, false), 30);
        ASSERT_EQ(Put("NEW", 3, late), 30);
        ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);
        log = Cat(log, added);
        // The programmed root could not take the new entry in place.
        EXPECT_NE(transport_test::StatusOf(bus, device.rom)[kExtRedirection], 0xFF);
    }

    // The image holds exactly what was written, every packet sound, the used bits exactly the
    // pages in use.
    const zumf_test::ImageReport report = zumf_test::CheckDevice(bus, device.rom, c.pages, c.memory_type);
    ASSERT_TRUE(report.ok()) << report.Describe();
    std::vector<int> marked;
    for (int page = 0; page < c.pages; ++page)
        if (report.PageMarked(page)) marked.push_back(page);
    EXPECT_EQ(marked, report.pages_in_use) << report.Describe();
    const zumf_test::ImageDirectory *sub_dir = zumf_test::FindDirectory(report.root, "SUB");
    ASSERT_NE(sub_dir, nullptr) << report.Describe();
    const zumf_test::ImageFile *inside_file = zumf_test::FindFile(*sub_dir, "INSD", 1);
    ASSERT_NE(inside_file, nullptr) << report.Describe();
    EXPECT_EQ(inside_file->contents, inside);
    const zumf_test::ImageFile *log_file = zumf_test::FindFile(report.root, "LOG", 100);
    ASSERT_NE(log_file, nullptr) << report.Describe();
    EXPECT_EQ(log_file->contents, log);
    EXPECT_EQ(log_file->entry_pages, 0);

    // A new session knows nothing but what the device holds.
    NewSession(device.rom);
    EXPECT_EQ(Get("LOG", 100), WholePages(log));
    if (c.second_job) {
        EXPECT_EQ(Get("BIG", 2), big);
        EXPECT_EQ(Get("NEW", 3), late);
    }
    ASSERT_EQ(ChangeTo({"SUB"}), ZUMF_OK);
    EXPECT_EQ(Get("INSD", 1), inside);

    // And so does a new process.
    bus.End();
    std::vector<std::string> args = {std::string(ZUMF_BINARY_DIR) + "/testprograms/file_reader_probe",
                                     std::to_string(bus.port_type()), std::to_string(bus.port_number()),
                                     zumf_test::RomHex(device.rom), "SUB/INSD.1", "LOG.100"};
    const zumf_test::ProcessResult result = zumf_test::RunProgram(
        args, bus.ProgramEnvironment());
    ASSERT_EQ(result.status, 0) << result.err;
    std::ostringstream expected;
    expected << "SUB/INSD.1 " << inside.size() << ' ' << zumf_test::Hex(inside) << '\n'
             << "LOG.100 " << WholePages(log).size() << ' ' << zumf_test::Hex(WholePages(log)) << '\n';
    EXPECT_EQ(result.out, expected.str());
}

INSTANTIATE_TEST_SUITE_P(Families, EpromFilesTest, ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kCases)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(NetworkFamilies, EpromFilesTest,
                         ::testing::Combine(TRANSPORT_NETWORK_DRIVER, ::testing::ValuesIn(kCases)), CaseName);

}  // namespace
}  // namespace eprom_job_test
