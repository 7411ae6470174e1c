// SPDX-License-Identifier: MIT
// What one call costs on the network: a page read, a page write and each device of a search are
// one request each; a 7000-byte file is read in its pages plus at most five, and written in one
// request per page the library reads or writes. Counted by the driver
// (SkeinNetAdapterSpec.round_trips), not timed.
#include <gtest/gtest.h>

#include <cstring>

#include "network_fixture.h"
#include "skeinnet_control.h"

namespace zumf_test {
namespace {

constexpr int kFileBytes = 7000;
constexpr int kPacketData = 28;  // file bytes per page of a file chain (29, less the next-page byte)

uint32_t RoundTrips(int32_t handle) {
    uint8_t record[1024] = {0};
    EXPECT_EQ(QXGetAdapterSpec(handle, record), 1);
    SkeinNetAdapterSpec spec;
    std::memcpy(&spec, record, sizeof spec);
    EXPECT_EQ(spec.version, SKEINNET_ADAPTER_VERSION);
    return spec.round_trips;
}

class NetworkRoundTripTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!NetworkAvailable()) GTEST_SKIP() << "built without the network port driver or zumf serve";
        for (uint64_t serial = 1; serial <= 4; ++serial) served.bus.Add(MakeRom(0x0C, serial));
        served.bus.Save();
        ASSERT_TRUE(served.Serve());
        handle = served.StartClient();
        ASSERT_GT(handle, 0);
    }
    // Round trips the work costs.
    template <typename Work>
    uint32_t Cost(Work work) {
        const uint32_t before = RoundTrips(handle);
        work();
        return RoundTrips(handle) - before;
    }
    ServedBus served;
    int32_t handle = 0;
    uint8_t *sb() { return served.state.data(); }
};

TEST_F(NetworkRoundTripTest, OnePerPageReadPageWriteAndDeviceFound) {
    int found = 0;
    EXPECT_EQ(Cost([&] {
                  for (int16_t r = QXFirst(handle, sb()); r == 1; r = QXNext(handle, sb())) ++found;
              }),
              5u);  // four devices and the step that finds no further one
    EXPECT_EQ(found, 4);
    ASSERT_EQ(served.Select(handle, sb(), MakeRom(0x0C, 1)), 1);
    std::vector<uint8_t> data(29, 0x42), back(32, 0);
    EXPECT_EQ(Cost([&] { EXPECT_EQ(QXWritePacket(handle, sb(), 5, data.data(), 29), 29); }), 1u);
    EXPECT_EQ(Cost([&] { EXPECT_EQ(QXReadPacket(handle, sb(), 5, back.data(), 32), 29); }), 1u);
    back.resize(29);
    EXPECT_EQ(back, data);
}

// The file is put by another process first, so that this process's packet cache holds none of it.
TEST_F(NetworkRoundTripTest, FileOfSevenThousandBytesInItsPagesPlusAFew) {
    std::string text(kFileBytes, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    const Rom put_rom = MakeRom(0x0C, 3), write_rom = MakeRom(0x0C, 4);
    served.EndAll();
    for (const Rom &rom : {put_rom, write_rom})
        ASSERT_EQ(RunProgram({ZUMF_TOOL_PATH, "--port", "4:0", "format", RomHex(rom)}, served.bus.ProgramEnvironment()).status, 0);
    ASSERT_EQ(RunProgram({ZUMF_TOOL_PATH, "--port", "4:0", "put", RomHex(put_rom), "BIG.1"}, served.bus.ProgramEnvironment(), text)
                  .status,
              0);
    handle = served.StartClient();
    ASSERT_GT(handle, 0);
    const uint32_t pages = (kFileBytes + kPacketData - 1) / kPacketData;

    ASSERT_EQ(served.Select(handle, sb(), put_rom), 1);
    std::vector<uint8_t> back(kFileBytes + 1, 0);
    const uint32_t read = Cost([&] {
        std::vector<uint8_t> entry = FileEntryRecord("BIG", 1);
        const int16_t fh = QXOpenFile(handle, sb(), entry.data());
        ASSERT_GE(fh, 0);
        EXPECT_EQ(QXReadFile(handle, sb(), fh, back.data(), static_cast<int16_t>(back.size())), kFileBytes);
        EXPECT_EQ(QXCloseFile(handle, sb(), fh), 1);
    });
    EXPECT_EQ(std::string(back.begin(), back.begin() + kFileBytes), text);
    // The file's pages and the directory page.
    EXPECT_LE(read, pages + 5) << pages << " pages";

    ASSERT_EQ(served.Select(handle, sb(), write_rom), 1);
    const uint32_t write = Cost([&] {
        std::vector<uint8_t> entry = FileEntryRecord("BIG", 1);
        int16_t space = 0;
        const int16_t fh = QXCreateFile(handle, sb(), &space, entry.data());
        ASSERT_GE(fh, 0);
        EXPECT_EQ(QXWriteFile(handle, sb(), fh, reinterpret_cast<uint8_t *>(&text[0]), kFileBytes), kFileBytes);
    });
    // One request per page the library reads or writes: the directory page and the two bitmap
    // pages of a 256-page device read first, the file's pages, then the bitmap and directory.
    EXPECT_LE(write, pages + 6) << pages << " pages";
    std::printf("7000-byte file, %u pages: read %u round trips, write %u\n", pages, read, write);
}

}  // namespace
}  // namespace zumf_test
