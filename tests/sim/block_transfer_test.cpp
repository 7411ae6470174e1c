// SPDX-License-Identifier: MIT
// Block transfers on both simulator builds: the library's fallbacks and the driver's own entries
// meet the same contract.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim_bus.h"
#include "zumf32.h"

namespace {

using zumf_test::Driver;
using zumf_test::MakeRom;
using zumf_test::Rom;
using zumf_test::SimBus;
using zumf_test::Summarise;

const Rom kDevice = MakeRom(0x0C, 0x314159);

// Each test gets its own simulated bus for the driver under test, so traces and devices do not
// carry over between tests.
class BlockTransferTest : public ::testing::TestWithParam<Driver> {
  protected:
    void SetUp() override { bus_ = std::make_unique<SimBus>(GetParam()); }

    // The devices are added and saved before the session starts. An empty list gives a running
    // session on a bus without devices.
    void StartWith(const std::vector<Rom> &roms) {
        for (const Rom &rom : roms) bus_->Add(rom);
        bus_->Save();
        ASSERT_GT(bus_->Start(), 0);
    }

    int32_t h() const { return bus_->handle; }
    std::unique_ptr<SimBus> bus_;
};

using BlockFn = int16_t(QXAPI *)(int32_t, uint8_t *, int16_t);

// The refusal comes before any bus activity, so the trace stays empty. The same buffer then passes
// with 1024 bytes, which fixes the limit exactly.
TEST_P(BlockTransferTest, LongestBlockIsAcceptedOneMoreIsRefusedWithoutTraffic) {
    StartWith({kDevice});
    for (BlockFn block : {BlockFn(QXBlockIO), BlockFn(QXBlockStream)}) {
        std::vector<uint8_t> buffer(1025, 0xFF);
        bus_->ClearTrace();
        EXPECT_EQ(block(h(), buffer.data(), 1025), ZUMF_NET_BLOCK_TOO_LONG);
        EXPECT_TRUE(bus_->Trace().empty());
        EXPECT_EQ(block(h(), buffer.data(), 1024), 1024);
        EXPECT_EQ(Summarise(bus_->Trace()).bytes, 1024);
    }
}

// A length of zero or less is handed back as the result, so -300 returns -300 and is not an error
// code here. The buffer keeps its contents.
TEST_P(BlockTransferTest, EmptyAndNegativeLengthsSendNothing) {
    StartWith({kDevice});
    uint8_t buffer[4] = {1, 2, 3, 4};
    for (int16_t length : {0, -1, -300}) {
        bus_->ClearTrace();
        EXPECT_EQ(QXBlockStream(h(), buffer, length), length);
        EXPECT_EQ(Summarise(bus_->Trace()).bytes, 0);
        EXPECT_EQ(QXBlockIO(h(), buffer, length), length);
        EXPECT_EQ(Summarise(bus_->Trace()).bytes, 0);
    }
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 4);
}

// QXBlockIO resets the bus first. With no device answering, it must stop there and not send the
// block, or the 9 bytes would be overwritten by what was sampled.
TEST_P(BlockTransferTest, EmptyBusLeavesTheBufferUntouched) {
    StartWith({});
    std::vector<uint8_t> buffer{0x55, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<uint8_t> before = buffer;
    EXPECT_EQ(QXBlockIO(h(), buffer.data(), static_cast<int16_t>(buffer.size())), ZUMF_NET_NO_DEVICE);
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(Summarise(bus_->Trace()).bytes, 0);
}

// Every byte sent is replaced by what the bus showed meanwhile. Written bytes come back as they
// were, and 0xFF leaves the line free for a device to answer.
TEST_P(BlockTransferTest, MatchIsEchoedAndReadBytesAreSampled) {
    StartWith({kDevice});
    std::vector<uint8_t> match{0x55};
    match.insert(match.end(), kDevice.begin(), kDevice.end());
    std::vector<uint8_t> buffer = match;
    bus_->ClearTrace();
    EXPECT_EQ(QXBlockIO(h(), buffer.data(), 9), 9);
    EXPECT_EQ(buffer, match);
    const zumf_test::TrafficSummary t = Summarise(bus_->Trace());
    // One reset and one block of 9 bytes: the transfer is not split up.
    EXPECT_EQ(t.resets, 1);
    ASSERT_EQ(t.blocks.size(), 1u);
    EXPECT_EQ(t.blocks[0], match);

    // Read ROM on a bus with one device: the 0xFF bytes come back as its RomCode.
    std::vector<uint8_t> read{0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(QXBlockIO(h(), read.data(), 9), 9);
    EXPECT_EQ(Rom(read.begin() + 1, read.end()), kDevice);
}

TEST_P(BlockTransferTest, EndedSessionIsRefused) {
    StartWith({kDevice});
    // The handle is copied before End so that the calls below use the value of the ended session.
    const int32_t ended = h();
    bus_->End();
    uint8_t buffer[2] = {0xFF, 0xFF};
    EXPECT_EQ(QXBlockStream(ended, buffer, 2), ZUMF_SESSION_INVALID);
    // The length is checked before the session, so a block that is too long reports its length
    // even on an ended session.
    EXPECT_EQ(QXBlockStream(ended, buffer, 1025), ZUMF_NET_BLOCK_TOO_LONG);
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, BlockTransferTest, ::testing::Values(Driver::Fallback, Driver::Native),
                         [](const auto &info) { return zumf_test::DriverName(info.param); });

}  // namespace
