// SPDX-License-Identifier: MIT
// Driver entry tables and the process-wide driver state, and the one place that calls through
// them. Only the api layer touches driver pointers; every other layer calls the exported
// functions, or Forward below where an exported function does some work of its own first.
#pragma once

#include <cstdint>

#include "zumf32_driver.h"

namespace zumf {

constexpr int kPortTypes = 16;

struct DriverEntryTable {
    void *slot[ZUMF_SLOT_COUNT];
};

// Process-wide, indexed by port type. All zero when the library is loaded.
extern int16_t g_driver_loaded[kPortTypes];
extern void *g_module[kPortTypes];
extern DriverEntryTable g_entry_table[kPortTypes];

inline int PortTypeOfHandle(int32_t handle) { return (handle >> 4) & 0x0F; }
inline int PortNumberOfHandle(int32_t handle) { return handle & 0x0F; }

// ---- The entry list of zumf32_driver.h as data ----------------------------------------------
enum class EntryKind { kRequired, kFallback, kOptional, kUnused };

struct DriverEntry {
    ZumfDriverSlot slot;
    const char *name;
    EntryKind kind;
    int16_t missing;  // the exported function's answer when the slot is empty
};

#define ZUMF_ENTRY_KIND_REQUIRED EntryKind::kRequired
#define ZUMF_ENTRY_KIND_FALLBACK EntryKind::kFallback
#define ZUMF_ENTRY_KIND_OPTIONAL EntryKind::kOptional
#define ZUMF_ENTRY_KIND_UNUSED EntryKind::kUnused
#define ZUMF_DRIVER_ENTRY_ROW(slot, id, name, kind, missing) \
    {ZUMF_SLOT_##id, "QX" #name, ZUMF_ENTRY_KIND_##kind, missing},
constexpr DriverEntry kDriverEntries[] = {ZUMF_DRIVER_ENTRIES(ZUMF_DRIVER_ENTRY_ROW)};
#undef ZUMF_DRIVER_ENTRY_ROW

constexpr bool EntriesInSlotOrder() {
    int index = 0;
    for (const DriverEntry &entry : kDriverEntries)
        if (entry.slot != index++) return false;
    return index == ZUMF_SLOT_COUNT;
}
static_assert(EntriesInSlotOrder(), "one row per slot, in slot order");

constexpr const DriverEntry &EntryOf(ZumfDriverSlot slot) { return kDriverEntries[slot]; }

// ---- Dispatch -----------------------------------------------------------------------------------
// Entry of a slot for the handle's port type, or null when the driver is not loaded or the slot
// is empty.
template <typename Fn>
inline Fn Entry(int32_t handle, ZumfDriverSlot slot) {
    const int type = PortTypeOfHandle(handle);
    if (!g_driver_loaded[type]) return nullptr;
    return reinterpret_cast<Fn>(g_entry_table[type].slot[slot]);
}

inline bool HasEntry(int32_t handle, ZumfDriverSlot slot) { return Entry<void *>(handle, slot) != nullptr; }

// Calls the slot's entry (the driver's own or the library's fallback) with the handle and the
// remaining arguments, or answers the slot's missing result.
template <typename Fn, typename... Args>
inline int16_t Forward(int32_t handle, ZumfDriverSlot slot, Args... args) {
    const Fn fn = Entry<Fn>(handle, slot);
    return fn ? fn(handle, args...) : EntryOf(slot).missing;
}

// 1 when the type's driver is loaded and accepted, else 0.
int LoadPortDriver(int port_type);

// Library attach and detach (process-wide state).
void LibraryAttach();
void LibraryDetach();

}  // namespace zumf
