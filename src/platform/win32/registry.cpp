// SPDX-License-Identifier: MIT
// The real registry, read only, under HKEY_LOCAL_MACHINE.
#include "platform/win32/windows_api.h"

#include "platform/platform.h"

namespace zumf::platform {

// Passes opening, querying and closing on to the Win32 registry. A RegistryKey is the HKEY itself,
// so each opened one must go back through CloseRegistryKey, and value types reach the caller
// untranslated.
static_assert(kRegSz == REG_SZ && kRegBinary == REG_BINARY && kRegDword == REG_DWORD,
              "registry type numbers are the system's");

bool OpenRegistryKey(const char *path, RegistryKey *key) {
    if (!key) return false;
    *key = nullptr;
    HKEY opened = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    *key = reinterpret_cast<RegistryKey>(opened);
    return true;
}

bool QueryRegistryValue(RegistryKey key, const char *name, uint32_t *type, uint8_t *data, uint32_t *size) {
    if (!key || !size) return false;
    DWORD value_type = REG_NONE;
    DWORD value_size = *size;
    // The size is copied back on failure too: with ERROR_MORE_DATA the caller learns how large the
    // buffer must be.
    const LONG result =
        RegQueryValueExA(static_cast<HKEY>(key), name, nullptr, &value_type, data, &value_size);
    *size = value_size;
    if (type) *type = value_type;
    return result == ERROR_SUCCESS;
}

void CloseRegistryKey(RegistryKey key) {
    if (key) RegCloseKey(static_cast<HKEY>(key));
}

}  // namespace zumf::platform
