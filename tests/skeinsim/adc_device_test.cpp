// SPDX-License-Identifier: MIT
// The quad A-D converter's registers: 8-byte pages read with a CRC16 per page, the power-on values
// of a blank device, and the byte-wise write with CRC16 and read-back.
#include <gtest/gtest.h>

#include "skeinsim_test_util.h"

namespace {

using namespace skeinsim_test;
using Bytes = std::vector<uint8_t>;

// Drives one simulated converter through a bus master and checks the raw bytes that come back. Adc
// joins the device, the bus and the master; Send() selects the device and returns one byte for
// each byte sent, so the tests cut command, data and CRC out of the answer by position. RefCrc16()
// checks the CRCs independently of the simulator, and Memory() shows what the device really
// stored.
constexpr uint8_t kFamily = 0x20;
// What remains when a CRC16 runs over data followed by its own complemented CRC, low byte first.
// The data cancels out, which leaves the effect of two 0xFF bytes on a zero CRC: 0x4040 after the
// first, 0xB001 after the second. The seed does not matter.
constexpr uint16_t kCrcResidue = 0xB001;

uint16_t RefCrc16(const Bytes &bytes, uint16_t seed = 0) {
    for (uint8_t b : bytes) {
        seed ^= b;
        for (int i = 0; i < 8; ++i) seed = (seed & 1) ? static_cast<uint16_t>((seed >> 1) ^ 0xA001) : static_cast<uint16_t>(seed >> 1);
    }
    return seed;
}
// There is no bounds check: from + n must not exceed the size of v.
Bytes Slice(const Bytes &v, size_t from, size_t n) {
    return Bytes(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Members are built in the order they are declared, so rom and bus must stay in front of master,
// which is constructed from the bus.
struct Adc {
    explicit Adc(Bytes memory) : rom(Rom(kFamily, 0x2450)), master(bus) { bus.Add(Make(Record(rom, std::move(memory)))); }
    Bytes Send(const Bytes &bytes) {
        master.Match(rom);
        return master.Block(bytes);
    }
    Bytes Memory() {
        DeviceRecord record;
        bus.devices()[0]->Store(&record);
        return record.memory;
    }
    RomBytes rom;
    Bus bus;
    Master master;
};

// Three pages of 8 bytes with the values 0x30 to 0x47, all different, so a byte from the wrong
// page or offset shows.
Bytes Registers() {
    Bytes v(24);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(0x30 + i);
    return v;
}

TEST(AdcTest, EachPageReadsWithItsCrcFromTheCommandThenTheNextPage) {
    Bytes memory = Registers();
    Adc adc(memory);
    for (uint8_t page = 0; page < 3; ++page) {
        SCOPED_TRACE(int(page));
        Bytes read = adc.Send({0xAA, static_cast<uint8_t>(page * 8), 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        EXPECT_EQ(Slice(read, 3, 8), Slice(memory, page * 8u, 8));
        // The first CRC also covers the command and the two address bytes: 3 + 8 + 2 = 13 bytes.
        EXPECT_EQ(RefCrc16(Slice(read, 0, 13)), kCrcResidue);
        Bytes next = Slice(read, 13, 10);
        if (page < 2) {
            EXPECT_EQ(Slice(next, 0, 8), Slice(memory, (page + 1) * 8u, 8));
            // A following page has a CRC of its own that starts from 0 and covers just its 8 data
            // bytes.
            EXPECT_EQ(RefCrc16(next), kCrcResidue);
        } else {
            // Behind the last page the device sends nothing, and an idle bus reads as ones.
            EXPECT_EQ(next, Bytes(10, 0xFF));
        }
    }
}

TEST(AdcTest, BlankDeviceHoldsPowerOnValues) {
    Adc adc({});
    adc.Send({0xAA, 0x00, 0x00});
    // Three groups of 8 data bytes and 2 CRC bytes, so the pages start at 0, 10 and 20.
    Bytes read = adc.master.Read(30);
    Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Slice(read, 0, 8), expected);
    EXPECT_EQ(Slice(read, 10, 8), (Bytes{0x08, 0x8C, 0x08, 0x8C, 0x08, 0x8C, 0x08, 0x8C}));
    EXPECT_EQ(Slice(read, 20, 8), (Bytes{0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF}));
}

TEST(AdcTest, WriteAnswersCrcAndReadBackPerByteAndKeepsResultsReadOnly) {
    Bytes memory = Registers();
    Adc adc(memory);
    // Each data byte is followed by two read slots for the CRC and one for the read-back. In the
    // answer, 0x41 has its CRC at 4 and 5 and its read-back at 6; 0x42 is at 7, its CRC at 8 and
    // 9, its read-back at 10.
    Bytes sent = {0x55, 0x07, 0x00, 0x41, 0xFF, 0xFF, 0xFF, 0x42, 0xFF, 0xFF, 0xFF};
    Bytes read = adc.Send(sent);
    EXPECT_EQ(RefCrc16(Slice(read, 0, 6)), kCrcResidue) << "first CRC over command, address and byte";
    EXPECT_EQ(read[6], memory[0x07]) << "address 0x07 is in page 0: the result stays";
    // The address moved on from 0x07 to 0x08 by itself, and that new address is the seed.
    EXPECT_EQ(RefCrc16({0x42, read[8], read[9]}, 0x0008), kCrcResidue) << "later CRCs seeded with the address";
    EXPECT_EQ(read[10], 0x42);
    Bytes stored = adc.Memory();
    EXPECT_EQ(stored[0x07], memory[0x07]);
    EXPECT_EQ(stored[0x08], 0x42);
}

TEST(AdcTest, MemoryLongerThanTheRegistersIsRefused) {
    std::string error;
    // 25 bytes is one more than the 24 the registers hold.
    EXPECT_EQ(skeinsim::CreateDevice(Record(Rom(kFamily, 1), Bytes(25, 0)), &error), nullptr);
    EXPECT_FALSE(error.empty());
}

}  // namespace
