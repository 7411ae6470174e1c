// SPDX-License-Identifier: MIT
#include "api/dispatch.h"
#include "net/bus_helpers.h"
#include "net/family_table.h"
#include "net/memory_traits.h"
#include "zumf32.h"

namespace zumf {

namespace {

// Describes the current device from its family row, found by the first RomCode byte. Both exported
// calls get the row through CurrentRow, which checks the session before reading the RomCode, and
// both write to the caller's record only after every check has passed. One produces 16-bit fields
// and a text, the other single raw bytes. Shorts are stored low byte first, so 256 becomes 0x00,
// 0x01.
void PutShort(uint8_t *record, int offset, int value) {
    record[offset] = static_cast<uint8_t>(value & 0xFF);
    record[offset + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

// Row of the current device, or the failure code: -200 invalid session, 0 RomCode unreadable.
int16_t CurrentRow(int32_t handle, uint8_t *state, const FamilyRow **row) {
    if (QXValidSession(handle) != 1) return ZUMF_SESSION_INVALID;
    uint8_t rom[ZUMF_ROM_SIZE];
    if (ReadCurrentRom(handle, state, rom) != 1) return ZUMF_NONE;
    *row = &FamilyRowFor(rom[0]);
    // The row pointer is set only on this path, so callers must test the result before using it.
    return ZUMF_OK;
}

}  // namespace

}  // namespace zumf

extern "C" ZUMF32_EXPORT int16_t QXAPI QXGetFamilySpec(int32_t handle, uint8_t *state, uint8_t *record) {
    const zumf::FamilyRow *row = nullptr;
    const int16_t r = zumf::CurrentRow(handle, state, &row);
    if (r != ZUMF_OK) return r;
    // Only a listed value of 1 passes here, whereas GetFamilySpec refuses just 0.
    if (row->listed != 1) return ZUMF_NET_NOT_AVAILABLE;
    if (!record) return ZUMF_NET_NOT_AVAILABLE;
    const zumf::MemoryTraits &traits = zumf::TraitsOf(row->memory_type);
    // A last page of 0 is ambiguous: it means one page on a device with memory and none otherwise.
    // The traits settle it, so the count is 1 or 0; a last page of 15 gives 16 either way.
    const bool has_pages = row->last_page != 0 || traits.has_memory;
    const bool has_status = row->last_status_page != 0 || traits.eprom;
    zumf::PutShort(record, ZUMF_FAMILY_SPEC_PAGES, has_pages ? row->last_page + 1 : 0);
    zumf::PutShort(record, ZUMF_FAMILY_SPEC_PAGE_LENGTH, row->page_length);
    zumf::PutShort(record, ZUMF_FAMILY_SPEC_STATUS_PAGES, has_status ? row->last_status_page + 1 : 0);
    zumf::PutShort(record, ZUMF_FAMILY_SPEC_BYTE7, row->spec_byte7);
    zumf::PutShort(record, ZUMF_FAMILY_SPEC_OVERDRIVE, row->overdrive);
    zumf::PutShort(record, ZUMF_FAMILY_SPEC_MEMORY_TYPE, row->memory_type);
    uint8_t *text = record + ZUMF_FAMILY_SPEC_TEXT;
    int i = 0;
    // Copying stops one byte short of the field, which leaves room for the terminating zero when
    // the text is too long.
    for (; i < ZUMF_FAMILY_SPEC_TEXT_SIZE - 1 && row->text[i]; ++i) text[i] = static_cast<uint8_t>(row->text[i]);
    text[i] = 0;
    return ZUMF_OK;
}

extern "C" ZUMF32_EXPORT int16_t QXAPI GetFamilySpec(int32_t handle, uint8_t *state, uint8_t *raw) {
    const zumf::FamilyRow *row = nullptr;
    const int16_t r = zumf::CurrentRow(handle, state, &row);
    if (r != ZUMF_OK) return r;
    if (row->listed == 0) return ZUMF_NET_NOT_AVAILABLE;
    if (!raw) return ZUMF_NET_NOT_AVAILABLE;
    // Raw values go out unconverted: this is the number of the last page, not a page count.
    raw[zumf::family::kLastPage] = row->last_page;
    raw[zumf::family::kMemoryType] = row->memory_type;
    raw[zumf::family::kBitmapPage] = row->bitmap_page;
    raw[zumf::family::kLastStatusPage] = row->last_status_page;
    raw[zumf::family::kOverdrive] = row->overdrive;
    return ZUMF_OK;
}
