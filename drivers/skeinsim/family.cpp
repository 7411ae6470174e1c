// SPDX-License-Identifier: MIT
#include <array>

#include "device.h"

namespace skeinsim {

namespace {

// The device side of the family table: page count, page length, memory type, overdrive and status
// pages of every family the simulator can hold.
struct FamilyRowSource {
    uint8_t family;
    // Zero-based index of the last page, so BuildTable adds one; rows with kMemNone have no pages
    // whatever stands here.
    int last_page;
    int memory_type;
    // Also a zero-based index, used for the EPROM memory types alone and ignored in other rows.
    int last_status_page;
    bool overdrive;
    int page_length;
};

// Row order doesn't matter, because BuildTable places each row by its family code; two rows whose
// codes share the low seven bits would overwrite each other.
constexpr FamilyRowSource kRows[] = {
    {0x01, 0, kMemNone, 0, true, 0},          {0x02, 0, kMemNone, 0, false, 0},
    {0x04, 15, kMemNvram, 0, false, 32},      {0x05, 0, kMemNone, 0, false, 0},
    {0x06, 15, kMemNvram, 0, false, 32},      {0x08, 3, kMemNvram, 0, false, 32},
    {0x09, 3, kMemEprom, 0, true, 32},        {0x0A, 63, kMemNvram, 0, true, 32},
    {0x0B, 63, kMemEpromExt, 39, true, 32},   {0x0C, 255, kMemNvram, 0, true, 32},
    {0x0F, 255, kMemEpromExt, 63, true, 32},  {0x10, 0, kMemNone, 0, false, 0},
    {0x11, 1, kMemEprom, 0, false, 32},       {0x12, 3, kMemEpromSwitch, 0, false, 32},
    {0x13, 15, kMemEpromExt, 33, false, 32},  {0x14, 0, kMemEepromOtp, 0, false, 32},
    {0x15, 0, kMemNone, 0, true, 0},          {0x16, 0, kMemNone, 0, false, 0},
    {0x18, 15, kMemSha, 0, true, 32},         {0x1A, 15, kMemNvramCounter, 0, true, 32},
    {0x1C, 3, kMemNvramCounter, 0, true, 32}, {0x1D, 15, kMemNvramCounter, 0, true, 32},
    {0x1F, 0, kMemNone, 0, false, 32},        {0x20, 2, kMemAdc, 0, true, 8},
    {0x21, 15, kMemTempLogger, 0, true, 32},  {0x23, 15, kMemEeprom, 0, true, 32},
    {0x24, 0, kMemNone, 0, false, 0},         {0x40, 15, kMemNvram, 0, false, 32},
};

bool IsEpromType(int type) { return type == kMemEprom || type == kMemEpromExt || type == kMemEpromSwitch; }

std::array<FamilyInfo, 128> BuildTable() {
    std::array<FamilyInfo, 128> table{};
    for (const FamilyRowSource &row : kRows) {
        // The mask keeps the index inside the 128 entries. Codes without a row keep the
        // value-initialised FamilyInfo.
        FamilyInfo &info = table[row.family & 0x7F];
        // Family 0x24 gets its other values from its row like the rest, but is left unlisted.
        info.listed = row.family != 0x24;
        info.memory_type = row.memory_type;
        // Family 0x0B has last page 63 and so 64 pages; family 0x10 has no memory and gets 0, not
        // 1.
        info.pages = row.memory_type != kMemNone ? row.last_page + 1 : 0;
        // Forced to 0 without pages: the row of family 0x1F gives 32, yet its entry ends with
        // length 0.
        info.page_length = info.pages ? row.page_length : 0;
        info.overdrive = row.overdrive;
        info.status_pages = IsEpromType(row.memory_type) ? row.last_status_page + 1 : 0;
    }
    return table;
}

}  // namespace

// The table is built once, on the first call, and lives until the program ends, so callers may
// keep the reference.
const FamilyInfo &FamilyInfoFor(uint8_t family) {
    static const std::array<FamilyInfo, 128> table = BuildTable();
    return table[family & 0x7F];
}

}  // namespace skeinsim
