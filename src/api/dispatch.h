// Driver entry tables and the process-wide driver state. Only the api layer touches driver
// pointers; everything else calls the exported functions.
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

// Entry of a slot for the handle's port type, or null when the driver is not loaded or the slot
// is empty.
template <typename Fn>
inline Fn Entry(int32_t handle, ZumfDriverSlot slot) {
    const int type = PortTypeOfHandle(handle);
    if (!g_driver_loaded[type]) return nullptr;
    return reinterpret_cast<Fn>(g_entry_table[type].slot[slot]);
}

// 1 when the type's driver is loaded and accepted, else 0.
int LoadPortDriver(int port_type);

// Library attach and detach (process-wide state).
void LibraryAttach();
void LibraryDetach();

}  // namespace zumf
