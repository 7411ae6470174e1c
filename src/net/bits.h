// SPDX-License-Identifier: MIT
// Bit arrays stored in bytes, least significant bit first: bit i is bit i % 8 of byte i / 8. The
// RomCode in a search, the triplets of a selection block, page bitmaps and program masks all use it.
#pragma once

#include <cstdint>

namespace zumf {

inline int GetBit(const uint8_t *bits, int index) { return (bits[index / 8] >> (index % 8)) & 1; }

inline void SetBit(uint8_t *bits, int index, bool value) {
    const uint8_t mask = static_cast<uint8_t>(1u << (index % 8));
    if (value)
        bits[index / 8] = static_cast<uint8_t>(bits[index / 8] | mask);
    else
        bits[index / 8] = static_cast<uint8_t>(bits[index / 8] & ~mask);
}

}  // namespace zumf
