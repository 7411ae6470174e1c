// SPDX-License-Identifier: MIT
// Session starts and the driver version query: the only calls that load a port type's driver.
#include "api/bus_speed.h"
#include "api/dispatch.h"
#include "fs/file_structure.h"
#include "zumf32.h"

namespace {

// Bit 2 of the options word keeps the bus speed the driver chose; without it the session starts
// at normal speed.
constexpr int32_t kOptionKeepSpeed = 0x4;
constexpr int32_t kStartSessionFailed = -1;

// True when the type's driver is loaded, loading it first if needed.
bool DriverReady(int port_type) {
    if (!zumf::g_driver_loaded[port_type]) zumf::LoadPortDriver(port_type);
    return zumf::g_driver_loaded[port_type] != 0;
}

// The entry of a slot for a port type; the session starts have no handle to dispatch on yet.
template <typename Fn>
Fn TypeEntry(int port_type, ZumfDriverSlot slot) {
    return zumf::Entry<Fn>(static_cast<int32_t>(port_type << 4), slot);
}

}  // namespace

extern "C" {

ZUMF32_EXPORT int32_t QXAPI QXStartSession(int16_t v) {
    const int port_type = (v >> 4) & 0x0F;
    if (!DriverReady(port_type) || !TypeEntry<QXExtendedStartSession_fn>(port_type, ZUMF_SLOT_EXTENDED_START_SESSION))
        return kStartSessionFailed;
    return QXExtendedStartSession(static_cast<int16_t>(v & 0x0F), static_cast<int16_t>(port_type), nullptr);
}

ZUMF32_EXPORT int32_t QXAPI QXExtendedStartSession(int16_t port_number, int16_t port_type, int32_t *options) {
    const int type = port_type & 0x0F;
    if (!DriverReady(type)) return ZUMF_NO_DRIVER;
    const auto start = TypeEntry<QXExtendedStartSession_fn>(type, ZUMF_SLOT_EXTENDED_START_SESSION);
    if (!start) return ZUMF_NO_DRIVER;
    const int32_t handle = start(port_number, static_cast<int16_t>(type), options);
    // Pages cached in an earlier session of this port are not trusted: between the sessions
    // another program may have had the port and changed them.
    if (handle > 0) zumf::fs::CacheDropPort(zumf::fs::CachePortOf(handle));
    const int32_t option_word = options ? *options : 0;
    // Done whatever the driver returned; a driver rejects a handle it did not issue.
    if (!(option_word & kOptionKeepSpeed)) zumf::SetBusSpeed(handle, zumf::kSpeedNormal);
    return handle;
}

ZUMF32_EXPORT int16_t QXAPI QXGetTypeVersion(int16_t port_type, char *text) {
    const int type = port_type & 0x0F;
    if (!DriverReady(type)) return ZUMF_NO_DRIVER;
    const auto version = TypeEntry<QXGetVersion_fn>(type, ZUMF_SLOT_GET_VERSION);
    if (!version) return ZUMF_NO_DRIVER;
    return version(text);
}

}  // extern "C"
