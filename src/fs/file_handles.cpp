// SPDX-License-Identifier: MIT
// File handles of a port slot and the check of file names.
#include <cstring>

#include "fs/file_structure.h"
#include "fs/layout.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf::fs {

namespace {

// Characters allowed in names besides letters and digits (the space among them).
constexpr char kNameSymbols[] = " !#$%&'-@^_`{}~";

bool IsNameByte(uint8_t c) {
    if (c == 0) return true;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::memchr(kNameSymbols, c, sizeof kNameSymbols - 1) != nullptr;
}

}  // namespace

int16_t FreeFileHandle(int32_t handle, uint8_t *state) {
    uint8_t *slot_bytes = FindPortSlot(handle, state);
    if (slot_bytes == nullptr) return ZUMF_SESSION_INVALID;
    for (int i = 0; i < kFileHandles; ++i)
        if (OpenFileRecord(slot_bytes, i)[ofr::kName] == 0) return static_cast<int16_t>(i);
    return ZUMF_FS_NO_FILE_HANDLE;
}

bool SameFile(const uint8_t *a, const uint8_t *b) {
    for (int k = 0; k < entry::kNameSize; ++k)
        if ((a[entry::kName + k] & 0x7F) != (b[entry::kName + k] & 0x7F)) return false;
    return (a[entry::kExtension] & entry::kExtensionMask) == (b[entry::kExtension] & entry::kExtensionMask);
}

void CloseHandlesOn(uint8_t *slot_bytes, const uint8_t *file) {
    for (int i = 0; i < kFileHandles; ++i) {
        uint8_t *open = OpenFileRecord(slot_bytes, i);
        if (open[ofr::kName] != 0 && SameFile(open, file)) open[ofr::kName] = 0;
    }
}

bool ValidateName(uint8_t *name) {
    // A first byte of 0 marks a free open-file record: such a name would hand out a handle that
    // already looks closed.
    if (name == nullptr || name[0] == 0) return false;
    for (int i = 0; i < entry::kNameSize; ++i) {
        if (!IsNameByte(name[i])) return false;
        name[i] = UpperCase(name[i]);
    }
    return true;
}

}  // namespace zumf::fs
