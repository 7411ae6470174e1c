// SPDX-License-Identifier: MIT
// Port directory and slot lookup in the caller's state buffer.
#include <gtest/gtest.h>

#include <vector>

#include "net/state_buffer.h"
#include "zumf32.h"

namespace {

using zumf::FindPortSlot;
namespace st = zumf::state;

// The number takes bits 0-3, the type bits 4-7 and the driver bits start at bit 8, so Handle(3, 7)
// is 0x37. Type and number must stay within 0-15 or they spill into the neighbouring field.
int32_t Handle(int type, int number, int32_t driver_bits = 0) { return driver_bits << 8 | type << 4 | number; }

TEST(StateBuffer, ZeroFilledBufferIsInitialisedOnFirstUse) {
    std::vector<uint8_t> buf(ZUMF_STATE_BUFFER_SIZE, 0);
    uint8_t *slot = FindPortSlot(Handle(3, 7), buf.data());
    ASSERT_EQ(slot, buf.data() + 35);
    EXPECT_EQ(buf[st::kMagic], 0xA5);
    EXPECT_EQ(buf[st::kMagic + 1], 0x5A);
    EXPECT_EQ(buf[st::kPortDirectory], 3);
    EXPECT_EQ(buf[st::kPortDirectory + 1], 7);
    // Pair 0 now belongs to port 3:7; the other pairs must hold 0xFF, which marks them as
    // unclaimed.
    for (int i = 1; i < st::kPortPairs; ++i) {
        EXPECT_EQ(buf[st::kPortDirectory + 2 * i], 0xFF) << i;
        EXPECT_EQ(buf[st::kPortDirectory + 2 * i + 1], 0xFF) << i;
    }
    for (int i = 0; i < st::kSlotSize; ++i) EXPECT_EQ(slot[i], 0) << i;
}

TEST(StateBuffer, SixteenPortsFitTheSeventeenthGetsNoSlot) {
    std::vector<uint8_t> buf(ZUMF_STATE_BUFFER_SIZE, 0);
    // The remainder and quotient give 16 different ports. For i = 6 the port is 2:1 and its slot
    // starts at 35 + 154 * 6 = 959.
    for (int i = 0; i < 16; ++i) {
        uint8_t *slot = FindPortSlot(Handle(i % 4, i / 4), buf.data());
        ASSERT_EQ(slot, buf.data() + 35 + 154 * i) << i;
        slot[0] = static_cast<uint8_t>(i + 1);  // mark it
    }
    // Asked twice, because a refused lookup must not claim anything that would let the second one
    // succeed.
    EXPECT_EQ(FindPortSlot(Handle(9, 9), buf.data()), nullptr);
    EXPECT_EQ(FindPortSlot(Handle(9, 9), buf.data()), nullptr);
    // The claimed ports still find their own slots, content kept.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(FindPortSlot(Handle(i % 4, i / 4), buf.data())[0], i + 1);
}

TEST(StateBuffer, ReinitialisationKeepsTheProgramJobArea) {
    std::vector<uint8_t> buf(ZUMF_STATE_BUFFER_SIZE, 0xAB);  // no magic: uninitialised
    ASSERT_NE(FindPortSlot(Handle(1, 0), buf.data()), nullptr);
    EXPECT_EQ(buf[st::kProgramJobFlag], 0);
    // Starts after the first slot, which was just claimed, and checks that the rest of the slot
    // area was cleared up to the program job area.
    for (int i = st::kSlots + st::kSlotSize; i < st::kProgramJobArea; ++i) ASSERT_EQ(buf[static_cast<size_t>(i)], 0) << i;
    for (size_t i = st::kProgramJobArea; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAB) << i;
}

TEST(StateBuffer, InitialisedBufferIsUsedAsItStands) {
    std::vector<uint8_t> buf(ZUMF_STATE_BUFFER_SIZE, 0);
    uint8_t *first = FindPortSlot(Handle(1, 0), buf.data());
    // These two marks would be wiped if claiming a second port initialised the buffer again.
    first[zumf::slot::kRomCode] = 0x0C;
    buf[st::kProgramJobFlag] = 1;
    EXPECT_EQ(FindPortSlot(Handle(2, 0), buf.data()), buf.data() + 35 + 154);
    EXPECT_EQ(FindPortSlot(Handle(1, 0), buf.data())[zumf::slot::kRomCode], 0x0C);
    EXPECT_EQ(buf[st::kProgramJobFlag], 1);
}

TEST(StateBuffer, HandlesSharingTheLowByteShareASlot) {
    std::vector<uint8_t> buf(ZUMF_STATE_BUFFER_SIZE, 0);
    // The handles are 0x125 and 0x7FFF0025: different driver bits, same low byte 0x25. Swapping
    // type and number gives 0x52, another port.
    uint8_t *a = FindPortSlot(Handle(2, 5, 0x01), buf.data());
    uint8_t *b = FindPortSlot(Handle(2, 5, 0x7FFF00), buf.data());
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(FindPortSlot(Handle(5, 2), buf.data()), a);
}

TEST(StateBuffer, NullBufferHasNoSlotAndNoRegions) {
    EXPECT_EQ(FindPortSlot(Handle(1, 0), nullptr), nullptr);
    EXPECT_EQ(zumf::ProgramJobFlag(Handle(1, 0), nullptr), nullptr);
    EXPECT_EQ(zumf::ProgramJobArea(Handle(1, 0), nullptr), nullptr);
    std::vector<uint8_t> buf(ZUMF_STATE_BUFFER_SIZE, 0);
    EXPECT_EQ(zumf::ProgramJobFlag(Handle(1, 0), buf.data()), buf.data());
    // 2499 is the end of the slots: 35 + 16 * 154.
    EXPECT_EQ(zumf::ProgramJobArea(Handle(1, 0), buf.data()), buf.data() + 2499);
}

}  // namespace
