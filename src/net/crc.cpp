// SPDX-License-Identifier: MIT
#include "net/crc.h"

#include <array>

#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf {

namespace {

// Computes CRC8 through a table built at compile time and CRC16 by parity and shifts, with no
// table. The block functions and the per-slot steps both feed one byte at a time through the same
// byte functions, so a block may be split across calls by passing the last result as the next
// seed. Entry 1, for example, goes 0x8C, 0x46, 0x23, 0x9D, 0xC2, 0x61, 0xBC and ends as 0x5E.
constexpr std::array<uint8_t, 256> MakeCrc8Table() {
    std::array<uint8_t, 256> table{};
    for (int n = 0; n < 256; ++n) {
        uint8_t crc = static_cast<uint8_t>(n);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
        table[static_cast<size_t>(n)] = crc;
    }
    return table;
}

constexpr std::array<uint8_t, 256> kCrc8Table = MakeCrc8Table();

// 1 where the index has an odd number of set bits.
constexpr uint8_t kOddParity[16] = {0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0};

constexpr int kModeCrc8 = 0;
constexpr int kModeCrc16 = 1;

}  // namespace

uint8_t Crc8Byte(uint8_t crc, uint8_t byte) { return kCrc8Table[static_cast<uint8_t>(crc ^ byte)]; }

uint16_t Crc16Byte(uint16_t crc, uint8_t byte) {
    uint16_t d = static_cast<uint8_t>(byte ^ (crc & 0xFF));
    uint16_t r = static_cast<uint16_t>(crc >> 8);
    // Odd parity of the combined byte, taken as the XOR of its two nibbles' parities, adds 0xC001;
    // the shifts by 6 and 7 supply the other terms. With crc 0 and byte 1 this gives 0xC001, then
    // 0xC041, then 0xC0C1.
    if (kOddParity[d & 0x0F] ^ kOddParity[d >> 4]) r ^= 0xC001;
    d = static_cast<uint16_t>(d << 6);
    r ^= d;
    d = static_cast<uint16_t>(d << 1);
    r ^= d;
    return r;
}

uint8_t Crc8(const uint8_t *data, size_t length, uint8_t seed) {
    uint8_t crc = seed;
    for (size_t i = 0; i < length; ++i) crc = Crc8Byte(crc, data[i]);
    return crc;
}

uint16_t Crc16(const uint8_t *data, size_t length, uint16_t seed) {
    uint16_t crc = seed;
    for (size_t i = 0; i < length; ++i) crc = Crc16Byte(crc, data[i]);
    return crc;
}

uint8_t Crc8Step(int32_t handle, uint8_t *state, uint8_t byte) {
    uint8_t *slot = FindPortSlot(handle, state);
    if (!slot) return 0;
    // The accumulator stays in the slot between calls and is not reset here.
    slot[slot::kCrc8Acc] = Crc8Byte(slot[slot::kCrc8Acc], byte);
    return slot[slot::kCrc8Acc];
}

uint16_t Crc16Step(int32_t handle, uint8_t *state, int value) {
    uint8_t *slot = FindPortSlot(handle, state);
    if (!slot) return 0;
    PortSlot port{slot};
    port.set_crc16(Crc16Byte(port.crc16(), static_cast<uint8_t>(value)));
    return port.crc16();
}

}  // namespace zumf

// A null buffer is taken as an empty one: nothing is processed and the masked seed comes back.
extern "C" ZUMF32_EXPORT int32_t QXAPI QXCRC(int16_t length, uint8_t *buffer, int32_t seed, int16_t mode) {
    // A negative length must become 0 before the cast, or it would turn into a huge size_t.
    const size_t count = (length > 0 && buffer) ? static_cast<size_t>(length) : 0;
    if (mode == zumf::kModeCrc8) return zumf::Crc8(buffer, count, static_cast<uint8_t>(seed));
    if (mode == zumf::kModeCrc16) return zumf::Crc16(buffer, count, static_cast<uint16_t>(seed));
    return ZUMF_NET_BAD_CRC_MODE;
}
