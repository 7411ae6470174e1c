// SPDX-License-Identifier: MIT
// QXCRC and the CRC helpers against bitwise reference CRCs written here from the polynomials.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "net/crc.h"
#include "zumf32.h"

namespace {

// Takes the bits lowest first: when the low bits of register and data differ, the shifted register
// is mixed with 0x8C, the reflected form of the polynomial x^8 + x^5 + x^4 + 1. Passing an earlier
// result as crc continues a run.
uint8_t RefCrc8(const std::vector<uint8_t> &data, uint8_t crc = 0) {
    for (uint8_t byte : data) {
        for (int bit = 0; bit < 8; ++bit) {
            const bool mix = ((crc ^ byte) & 1) != 0;
            crc = static_cast<uint8_t>(crc >> 1);
            if (mix) crc ^= 0x8C;
            byte = static_cast<uint8_t>(byte >> 1);
        }
    }
    return crc;
}

// The same loop with a 16-bit register and 0xA001, the reflected form of 0x8005. The result is not
// complemented; packets need that as a separate step.
uint16_t RefCrc16(const std::vector<uint8_t> &data, uint16_t crc = 0) {
    for (uint8_t byte : data) {
        for (int bit = 0; bit < 8; ++bit) {
            const bool mix = ((crc ^ byte) & 1) != 0;
            crc = static_cast<uint16_t>(crc >> 1);
            if (mix) crc ^= 0xA001;
            byte = static_cast<uint8_t>(byte >> 1);
        }
    }
    return crc;
}

std::vector<uint8_t> Bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Calls the exported function with the vector's own length. The vector is taken by value, which
// gives a writable pointer without touching the caller's data. Its size must fit in an int16_t.
int32_t Crc(std::vector<uint8_t> data, int32_t seed, int16_t mode) {
    return QXCRC(static_cast<int16_t>(data.size()), data.data(), seed, mode);
}

// A page packet: length byte, data, then the complemented CRC16 (seeded with the page number)
// over length and data, low byte first.
std::vector<uint8_t> PagePacket(int page, const std::string &data) {
    std::vector<uint8_t> packet{static_cast<uint8_t>(data.size())};
    packet.insert(packet.end(), data.begin(), data.end());
    // Only the low 16 bits of the complement are kept. For page 0 without data the CRC over the
    // single length byte 00 is 0, so FF FF is appended; for page 1 it is C0C1, whose complement
    // 3F3E is stored as 3E 3F.
    const uint16_t crc = static_cast<uint16_t>(~Crc(packet, page, 1));
    packet.push_back(static_cast<uint8_t>(crc & 0xFF));
    packet.push_back(static_cast<uint8_t>(crc >> 8));
    return packet;
}

// Mode 0 selects the 8-bit CRC and mode 1 the 16-bit one; both start from seed 0 here.
struct CheckValue {
    const char *text;
    int16_t mode;
    int32_t expected;
};

class CrcCheckValue : public ::testing::TestWithParam<CheckValue> {};

TEST_P(CrcCheckValue, MatchesPublishedValue) {
    const CheckValue &c = GetParam();
    EXPECT_EQ(Crc(Bytes(c.text), 0, c.mode), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Known, CrcCheckValue,
                         ::testing::Values(CheckValue{"123456789", 0, 0xA1}, CheckValue{"abc", 0, 0x42},
                                           CheckValue{"123456789", 1, 0xBB3D}, CheckValue{"abc", 1, 0x9738}));

// The generator's fixed seed makes a failing run repeatable. Lengths go from 0 to 63, so empty
// input is covered, and the seeds use all 32 bits, so each comparison also tests that the excess
// seed bits are dropped.
TEST(Crc, RandomDataAndSeedsMatchTheBitwiseReference) {
    std::mt19937 rng(1234);
    for (int run = 0; run < 500; ++run) {
        std::vector<uint8_t> data(rng() % 64);
        for (uint8_t &b : data) b = static_cast<uint8_t>(rng());
        const int32_t seed = static_cast<int32_t>(rng());
        EXPECT_EQ(Crc(data, seed, 0), RefCrc8(data, static_cast<uint8_t>(seed)));
        EXPECT_EQ(Crc(data, seed, 1), RefCrc16(data, static_cast<uint16_t>(seed)));
    }
}

// Once the CRC of the first seven bytes is fed in as the eighth, each of its bits equals the
// register's low bit. Nothing is mixed in any more and the register shifts down to zero.
TEST(Crc, EveryValidRomCodeGivesZero) {
    std::mt19937_64 rng(99);
    for (int run = 0; run < 1000; ++run) {
        const uint64_t value = rng();
        std::vector<uint8_t> rom(7);
        for (int i = 0; i < 7; ++i) rom[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
        rom.push_back(RefCrc8(rom));
        ASSERT_EQ(Crc(rom, 0, 0), 0) << run;
    }
}

// The mode has to be checked before the length and the pointer: a null pointer with length 4 must
// give the error code and must not be read.
TEST(Crc, BadModeIsRefusedWhateverTheArguments) {
    uint8_t data[4] = {1, 2, 3, 4};
    for (int16_t mode : {2, -1, 3, 255})
        for (int16_t length : {-1, 0, 4}) {
            EXPECT_EQ(QXCRC(length, data, 0x1234, mode), ZUMF_NET_BAD_CRC_MODE);
            EXPECT_EQ(QXCRC(length, nullptr, 0, mode), ZUMF_NET_BAD_CRC_MODE);
        }
}

// 0x1FF counts as 0xFF for the 8-bit register and 0x7ABCD as 0xABCD for the 16-bit one.
TEST(Crc, SeedIsMaskedToTheRegisterWidth) {
    const std::vector<uint8_t> data = Bytes("skein");
    EXPECT_EQ(Crc(data, 0x1FF, 0), RefCrc8(data, 0xFF));
    EXPECT_EQ(Crc(data, 0x1FF, 0), Crc(data, 0xFF, 0));
    EXPECT_EQ(Crc(data, 0x7ABCD, 1), RefCrc16(data, 0xABCD));
}

// The result is an int32_t so that 0xBB3D stays 47933; narrowed to int16_t it would be -17603.
TEST(Crc, Crc16AboveSignBitIsPositive) {
    const int32_t crc = Crc(Bytes("123456789"), 0, 1);
    EXPECT_GE(crc, 0x8000);
    EXPECT_EQ(crc, 0xBB3D);
}

// Zero and negative lengths both mean no data, and so does a null pointer with a positive length:
// the seed 0x1A5 comes back as 0xA5.
TEST(Crc, NoBytesReturnsTheMaskedSeed) {
    uint8_t data[2] = {0x12, 0x34};
    for (int16_t length : {0, -1, -32768}) {
        EXPECT_EQ(QXCRC(length, data, 0x1FF, 0), 0xFF);
        EXPECT_EQ(QXCRC(length, data, 0x12345, 1), 0x2345);
    }
    EXPECT_EQ(QXCRC(5, nullptr, 0x1A5, 0), 0xA5);
}

TEST(Crc, Crc8TableEntries) {
    // Data byte 1 sets the register to 8C at its first bit; the seven zero bits after it give 46,
    // 23, 9D, C2, 61, BC and 5E.
    EXPECT_EQ(zumf::Crc8Byte(0, 1), 0x5E);
    for (int n = 0; n < 256; ++n) EXPECT_EQ(zumf::Crc8Byte(0, static_cast<uint8_t>(n)), RefCrc8({static_cast<uint8_t>(n)}));
}

struct PacketCase {
    int page;
    const char *data;
    const char *expected_hex;  // whole packet, or only its last byte when one byte is given
};

class CrcPagePacket : public ::testing::TestWithParam<PacketCase> {};

// Checks the packet twice: against known bytes, and by the receiver's method. Because the CRC is
// appended complemented, a run over length, data and CRC ends on the same constant for every
// intact packet, provided the page number is the seed.
TEST_P(CrcPagePacket, PageSeededCrcGivesTheKnownPacket) {
    const PacketCase &c = GetParam();
    const std::vector<uint8_t> packet = PagePacket(c.page, c.data);
    std::string hex;
    char byte[3];
    for (uint8_t b : packet) {
        std::snprintf(byte, sizeof byte, "%02X", b);
        hex += byte;
    }
    const std::string expected = c.expected_hex;
    // A two-digit expectation is compared with the packet's last byte, the high half of its CRC.
    if (expected.size() == 2)
        EXPECT_EQ(hex.substr(hex.size() - 2), expected);
    else
        EXPECT_EQ(hex, expected);
    // A run over the whole packet, seeded with the page, ends on the residue.
    EXPECT_EQ(zumf::Crc16(packet.data(), packet.size(), static_cast<uint16_t>(c.page)), zumf::kCrc16Residue);
}

INSTANTIATE_TEST_SUITE_P(Known, CrcPagePacket,
                         ::testing::Values(PacketCase{0, "", "00FFFF"}, PacketCase{1, "", "003E3F"},
                                           PacketCase{0, "abc", "03616263C72C"}, PacketCase{6, "abc", "A4"}));

}  // namespace
