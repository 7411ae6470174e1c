// SPDX-License-Identifier: MIT
// Loads a port type's driver library and fills its entry table.
#include <cstdio>
#include <cstring>

#include "api/dispatch.h"
#include "api/fallbacks.h"
#include "api/registry_keys.h"
#include "platform/platform.h"

namespace zumf {

int16_t g_driver_loaded[kPortTypes];
void *g_module[kPortTypes];
DriverEntryTable g_entry_table[kPortTypes];

namespace {

// Built-in driver names, 13-byte fields; types without a default have an empty field.
constexpr size_t kDefaultNameSize = 13;
constexpr char kDefaultDriverName[kPortTypes][kDefaultNameSize] = {
    "", "QXDRV1.DLL", "QXDRV2.DLL", "QXDRV3.DLL", "QXDRV4.DLL", "QXDRV5.DLL", "QXDRV6.DLL", "",
    "", "", "", "", "", "", "", ""};

template <typename Fn>
void *Address(Fn fn) {
    return reinterpret_cast<void *>(fn);
}

// The library's own implementation of a fallback entry, or null for the other kinds. A switch
// rather than a table of addresses keeps the loader's data constant-initialised.
#define ZUMF_FALLBACK_CASE_REQUIRED(id, name)
#define ZUMF_FALLBACK_CASE_OPTIONAL(id, name)
#define ZUMF_FALLBACK_CASE_UNUSED(id, name)
#define ZUMF_FALLBACK_CASE_FALLBACK(id, name) \
    case ZUMF_SLOT_##id:                      \
        return Address(&fallback::name);
#define ZUMF_FALLBACK_CASE(slot, id, name, kind, missing) ZUMF_FALLBACK_CASE_##kind(id, name)
void *FallbackFor(ZumfDriverSlot slot) {
    switch (slot) {
        ZUMF_DRIVER_ENTRIES(ZUMF_FALLBACK_CASE)
        default:
            return nullptr;
    }
}
#undef ZUMF_FALLBACK_CASE

// Value name of a type's driver: "TYPE0" ... "TYPE15".
constexpr size_t kValueNameSize = 8;

// The registry's driver name for the type, or an empty text. Only a non-empty REG_SZ counts.
void ReadDriverName(int port_type, char (&name)[kRegistryValueLimit + 1]) {
    std::memset(name, 0, sizeof name);
    platform::RegistryKey key;
    if (!platform::OpenRegistryKey(kPortKey, &key)) return;
    char value_name[kValueNameSize];
    std::snprintf(value_name, sizeof value_name, "TYPE%d", port_type);
    uint32_t type = platform::kRegNone;
    uint32_t size = kRegistryValueLimit;
    const bool read = platform::QueryRegistryValue(key, value_name, &type, reinterpret_cast<uint8_t *>(name), &size);
    if (!read || type != platform::kRegSz || size == 0) std::memset(name, 0, sizeof name);
    name[kRegistryValueLimit] = '\0';
    platform::CloseRegistryKey(key);
}

void ForgetDriver(int port_type) {
    g_driver_loaded[port_type] = 0;
    g_module[port_type] = nullptr;
    std::memset(&g_entry_table[port_type], 0, sizeof g_entry_table[port_type]);
}

}  // namespace

int LoadPortDriver(int port_type) {
    if (port_type < 0 || port_type >= kPortTypes) return 0;
    char name[kRegistryValueLimit + 1];
    ReadDriverName(port_type, name);
    const char *driver_name = name[0] ? name : kDefaultDriverName[port_type];

    ForgetDriver(port_type);
    if (!driver_name[0]) return 0;
    platform::Module module = platform::LoadModule(driver_name);
    if (!module) return 0;
    g_module[port_type] = module;

    // Every required entry first: a driver that lacks one is rejected before anything else.
    DriverEntryTable &table = g_entry_table[port_type];
    bool complete = true;
    for (const DriverEntry &entry : kDriverEntries) {
        if (entry.kind != EntryKind::kRequired) continue;
        table.slot[entry.slot] = platform::FindSymbol(module, entry.name);
        if (!table.slot[entry.slot]) complete = false;
    }
    if (!complete) {
        platform::FreeModule(module);
        ForgetDriver(port_type);
        return 0;
    }
    // A driver's own entry always wins over the library's fallback.
    for (const DriverEntry &entry : kDriverEntries) {
        if (entry.kind == EntryKind::kRequired) continue;
        void *own = platform::FindSymbol(module, entry.name);
        table.slot[entry.slot] = own ? own : FallbackFor(entry.slot);
    }
    g_driver_loaded[port_type] = 1;
    return 1;
}

}  // namespace zumf
