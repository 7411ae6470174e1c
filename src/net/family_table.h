// SPDX-License-Identifier: MIT
// The built-in family specification table.
#pragma once

#include <cstdint>

namespace zumf {

struct FamilyRow {
    uint8_t listed;
    uint8_t last_page;
    uint8_t memory_type;
    uint8_t bitmap_page;
    uint8_t last_status_page;
    uint8_t overdrive;
    uint8_t page_length;
    uint8_t spec_byte7;
    const char *text;  // part name, alternate part name, description
};

// Row for a family code (rows are indexed by family AND 0x7F); a zero row when not present.
const FamilyRow &FamilyRowFor(uint8_t family);

// Offsets in the raw record written by GetFamilySpec.
namespace family {
constexpr int kLastPage = 1;
constexpr int kMemoryType = 2;
constexpr int kBitmapPage = 3;
constexpr int kLastStatusPage = 4;
constexpr int kOverdrive = 5;
constexpr int kRawSize = 6;
}  // namespace family

}  // namespace zumf
