// SPDX-License-Identifier: MIT
// The NVRAM model: read memory streaming to the end, scratchpad write and read-back with E/S and its
// flags, copy only with the device's own authorisation, and the completion byte.
#include <gtest/gtest.h>

#include "nvram_device.h"
#include "skeinsim_test_util.h"

namespace {

using namespace skeinsim_test;
using skeinsim::NvramDevice;

constexpr uint8_t kFamily = 0x08;  // 1K-bit NVRAM: 4 pages
constexpr size_t kSize = 128;

class NvramTest : public ::testing::Test {
  protected:
    // Each byte holds its own address, so a value read back shows directly where it came from.
    NvramTest() : rom_(Rom(kFamily, 0xBEEF)), master_(bus_) {
        std::vector<uint8_t> mem(kSize);
        for (size_t i = 0; i < kSize; ++i) mem[i] = static_cast<uint8_t>(i);
        bus_.Add(Make(Record(rom_, mem)));
    }
    // Every call selects the device anew, which ends the command before it. A reply of 0 just
    // sends the bytes.
    std::vector<uint8_t> Command(const std::vector<uint8_t> &bytes, size_t reply) {
        master_.Match(rom_);
        master_.Block(bytes);
        return master_.Read(reply);
    }
    std::vector<uint8_t> Memory() {
        DeviceRecord record;
        bus_.devices()[0]->Store(&record);
        return record.memory;
    }

    RomBytes rom_;
    Bus bus_;
    Master master_;
};

TEST_F(NvramTest, ReadMemoryStreamsAcrossPagesToTheEndThenOnes) {
    // Starts two bytes before the page boundary at 0x20, so the stream must cross it without a gap
    // or a CRC.
    std::vector<uint8_t> read = Command({0xF0, 0x1E, 0x00}, 6);
    EXPECT_EQ(read, (std::vector<uint8_t>{0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23}));
    read = Command({0xF0, 0x7E, 0x00}, 4);
    EXPECT_EQ(read, (std::vector<uint8_t>{0x7E, 0x7F, 0xFF, 0xFF}));
    // Address bytes come back as sent (the device only listens to them).
    master_.Match(rom_);
    EXPECT_EQ(master_.Block({0xF0, 0x40, 0x00}), (std::vector<uint8_t>{0xF0, 0x40, 0x00}));
}

struct WriteCase {
    const char *name;
    uint16_t address;
    size_t length;
    // The low five bits give the offset within the page of the last byte written: three bytes from
    // 0x60 end at offset 2, and a full page ends at 0x1F.
    uint8_t ending;  // E/S expected after the write
};

class NvramWriteTest : public NvramTest, public ::testing::WithParamInterface<WriteCase> {};

// Goes through the three steps a master has to take: write the scratchpad, read it back with
// address and E/S, then copy by sending those same three bytes. Memory outside the written range
// must stay as it was.
TEST_P(NvramWriteTest, WriteProveCopy) {
    const WriteCase &c = GetParam();
    std::vector<uint8_t> image(c.length);
    // Values from 0xA0 up do not occur in the fixture's memory, which holds 0x00 to 0x7F, so each
    // copied byte is a visible change.
    for (size_t i = 0; i < c.length; ++i) image[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t ta1 = c.address & 0xFF, ta2 = c.address >> 8;

    std::vector<uint8_t> write = {0x0F, ta1, ta2};
    write.insert(write.end(), image.begin(), image.end());
    Command(write, 0);

    // The answer is TA1, TA2 and E/S, followed by the data from the start offset on.
    std::vector<uint8_t> proof = Command({0xAA}, 3 + c.length);
    EXPECT_EQ(proof[0], ta1);
    EXPECT_EQ(proof[1], ta2);
    EXPECT_EQ(proof[2], c.ending);
    EXPECT_EQ(std::vector<uint8_t>(proof.begin() + 3, proof.end()), image);

    std::vector<uint8_t> before = Memory();
    std::vector<uint8_t> done = Command({0x55, ta1, ta2, c.ending}, 1);
    // Only the upper four bits are tested. A refused copy would read as 0xFF and fail here.
    EXPECT_EQ(done[0] >> 4, 0) << "completion byte " << int(done[0]);
    std::vector<uint8_t> after = Memory();
    for (size_t i = 0; i < kSize; ++i) {
        bool written = i >= c.address && i < c.address + c.length;
        EXPECT_EQ(after[i], written ? image[i - c.address] : before[i]) << "byte " << i;
    }
    EXPECT_TRUE(bus_.TakeChanged());
    // The scratchpad now reports the copy as authorised.
    EXPECT_EQ(Command({0xAA}, 3)[2], c.ending | NvramDevice::kFlagAuthorised);
}

// The cases cover a full page, a single byte whose ending offset is 0, a short write at a page
// start, and the last page up to the final byte of memory.
INSTANTIATE_TEST_SUITE_P(Images, NvramWriteTest,
                         ::testing::Values(WriteCase{"FullPage", 0x20, 32, 0x1F}, WriteCase{"OneByte", 0x40, 1, 0x00},
                                           WriteCase{"PageStart", 0x60, 3, 0x02}, WriteCase{"LastPage", 0x60, 32, 0x1F}),
                         [](const ::testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.name); });

struct RefusedCase {
    const char *name;
    std::vector<uint8_t> authorisation;  // TA1 TA2 E/S sent with the copy
    int cut_bits;                        // bits of one more data byte before the reset (partial write)
};

class NvramRefusedCopyTest : public NvramTest, public ::testing::WithParamInterface<RefusedCase> {};

// Four bytes are written at 0x20, so the matching authorisation would be 0x20, 0x00, 0x03. Each
// case departs from it or spoils it, and the copy must then leave memory alone and answer 1s.
TEST_P(NvramRefusedCopyTest, ChangesNothingAndAnswersOnes) {
    const RefusedCase &c = GetParam();
    master_.Match(rom_);
    master_.Block({0x0F, 0x20, 0x00, 1, 2, 3, 4});
    // Leaves a fifth data byte unfinished; the next selection cuts it off.
    for (int i = 0; i < c.cut_bits; ++i) master_.Bit(true);
    std::vector<uint8_t> before = Memory();
    if (c.cut_bits) {
        // The ending offset still names the last whole byte, with the partial flag added.
        EXPECT_EQ(Command({0xAA}, 3)[2], 0x03 | NvramDevice::kFlagPartial);
    }
    std::vector<uint8_t> copy = {0x55};
    copy.insert(copy.end(), c.authorisation.begin(), c.authorisation.end());
    EXPECT_EQ(Command(copy, 1)[0], 0xFF);
    EXPECT_EQ(Memory(), before);
    EXPECT_FALSE(bus_.TakeChanged());
}

// In the last case the bytes sent look right, but the device's E/S now carries the partial flag,
// so a plain 0x03 no longer matches.
INSTANTIATE_TEST_SUITE_P(Authorisations, NvramRefusedCopyTest,
                         ::testing::Values(RefusedCase{"WrongEnding", {0x20, 0x00, 0x02}, 0},
                                           RefusedCase{"WrongAddress", {0x40, 0x00, 0x03}, 0},
                                           RefusedCase{"PartialByte", {0x20, 0x00, 0x03}, 5}),
                         [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

// Starting at offset 0x1E only two bytes fit. The third, 0x33, is dropped, sets the overflow flag
// and leaves the ending offset at 0x1F.
TEST_F(NvramTest, DataPastTheScratchpadEndSetsOverflow) {
    std::vector<uint8_t> write = {0x0F, 0x1E, 0x00, 0x11, 0x22, 0x33};
    Command(write, 0);
    std::vector<uint8_t> proof = Command({0xAA}, 5);
    EXPECT_EQ(proof[2], 0x1F | NvramDevice::kFlagOverflow);
    EXPECT_EQ(proof[3], 0x11);
    EXPECT_EQ(proof[4], 0x22);
    // Sent without the overflow flag, 0x1F does not match the device's E/S, so the copy is
    // refused.
    EXPECT_EQ(Command({0x55, 0x1E, 0x00, 0x1F}, 1)[0], 0xFF);
}

// Uses its own bus and another family, because the fixture's device is created with memory already
// filled.
TEST_F(NvramTest, BlankDeviceReadsFF) {
    Bus bus;
    RomBytes rom = Rom(0x0C, 7);
    bus.Add(Make(Record(rom)));
    Master m(bus);
    m.Match(rom);
    m.Block({0xF0, 0x00, 0x1F});
    EXPECT_EQ(m.Read(4), std::vector<uint8_t>(4, 0xFF));
    DeviceRecord stored;
    bus.devices()[0]->Store(&stored);
    EXPECT_FALSE(stored.has_memory);  // an untouched blank device keeps its record as it was
}

TEST(NvramRecordTest, MemoryLongerThanTheDeviceIsRefused) {
    std::string error;
    EXPECT_EQ(skeinsim::CreateDevice(Record(Rom(kFamily, 1), std::vector<uint8_t>(kSize + 1)), &error), nullptr);
    // The message must give the offending length, here 128 + 1.
    EXPECT_NE(error.find("129"), std::string::npos) << error;
    // A shorter memory is the start of the device, the rest blank.
    auto device = skeinsim::CreateDevice(Record(Rom(kFamily, 1), {1, 2}), &error);
    ASSERT_NE(device, nullptr);
    DeviceRecord stored;
    device->Store(&stored);
    // Fatal on purpose: the lines below index into the memory, which must have been padded to the
    // full size.
    ASSERT_EQ(stored.memory.size(), kSize);
    EXPECT_EQ(stored.memory[1], 2);
    EXPECT_EQ(stored.memory[2], 0xFF);
}

}  // namespace
