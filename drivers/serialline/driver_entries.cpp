// SPDX-License-Identifier: MIT
// The port driver entries of the serial-line driver. It leaves out QXSkeinLevel (strong pull-up)
// and QXProgramPulse: a UART cannot deliver power or a programming voltage, and without the entries
// the library's operations that need them fail with their defined codes.
#include <cstring>

#include "net/rom_commands.h"
#include "serial_line.h"
#include "skeinserial_control.h"
#include "zumf32_driver.h"

#ifdef _WIN32
#define SKEINSERIAL_ENTRY extern "C"
#else
#define SKEINSERIAL_ENTRY extern "C" __attribute__((visibility("default")))
#endif

using skeinserial::Driver;

namespace {

constexpr char kVersionText[] = "skeinserial 1.0 (bus line on a serial port)";
constexpr int16_t kSpeedRead = 1;
constexpr int16_t kSpeedSet = 0;
constexpr int16_t kNormalSpeed = 0;
constexpr int16_t kNotSupported = -3;

Driver &Line() { return Driver::Instance(); }

}  // namespace

SKEINSERIAL_ENTRY int16_t QXAPI QXSetup(int32_t handle) { return Line().Valid(handle) ? 1 : 0; }

SKEINSERIAL_ENTRY int16_t QXAPI QXClose(int32_t handle) { return Line().Valid(handle) ? 1 : 0; }

SKEINSERIAL_ENTRY int32_t QXAPI QXExtendedStartSession(int16_t port_number, int16_t port_type, int32_t *options) {
    (void)options;  // the library applies the speed option itself
    return Line().StartSession(port_number, port_type);
}

SKEINSERIAL_ENTRY int16_t QXAPI QXEndSession(int32_t handle) { return Line().EndSession(handle); }

SKEINSERIAL_ENTRY int16_t QXAPI QXValidSession(int32_t handle) { return Line().Valid(handle) ? 1 : 0; }

SKEINSERIAL_ENTRY int16_t QXAPI QXPortSetup(int32_t handle) { return Line().PortSetup(handle); }

SKEINSERIAL_ENTRY int16_t QXAPI QXGetVersion(char *text) {
    if (!text) return 0;
    std::memcpy(text, kVersionText, sizeof kVersionText);
    return 1;
}

SKEINSERIAL_ENTRY int16_t QXAPI QXGetAdapterSpec(int32_t handle, void *record) {
    return Line().AdapterSpec(handle, record);
}

SKEINSERIAL_ENTRY int16_t QXAPI QXTouchReset(int32_t handle) { return Line().TouchReset(handle); }

SKEINSERIAL_ENTRY int16_t QXAPI QXTouchByte(int32_t handle, int16_t byte) { return Line().TouchByte(handle, byte & 0xFF); }

SKEINSERIAL_ENTRY int16_t QXAPI QXTouchBit(int32_t handle, int16_t bit) { return Line().TouchBit(handle, bit); }

// Normal speed only: overdrive slots would need about 1 Mbaud with sampling margins no plain UART
// guarantees, so the speed always reads 0 and a request for overdrive leaves it there.
SKEINSERIAL_ENTRY int16_t QXAPI QXSkeinCom(int32_t handle, int16_t operation, int16_t value) {
    (void)value;
    if (!Line().Valid(handle)) return skeinserial::result::kInvalidSession;
    if (operation == kSpeedRead || operation == kSpeedSet) return kNormalSpeed;
    return kNotSupported;
}

SKEINSERIAL_ENTRY int16_t QXAPI QXBlockStream(int32_t handle, uint8_t *buffer, int16_t length) {
    return Line().BlockStream(handle, buffer, length);
}

SKEINSERIAL_ENTRY int16_t QXAPI QXBlockIO(int32_t handle, uint8_t *buffer, int16_t length) {
    return Line().BlockIO(handle, buffer, length);
}

SKEINSERIAL_ENTRY int16_t QXAPI QXFirst(int32_t handle, uint8_t *state) {
    return Line().Search(handle, state, true, true, true, zumf::kSearchRom);
}

SKEINSERIAL_ENTRY int16_t QXAPI QXNext(int32_t handle, uint8_t *state) {
    return Line().Search(handle, state, false, false, true, zumf::kSearchRom);
}

SKEINSERIAL_ENTRY int16_t QXAPI QXFirstAlarm(int32_t handle, uint8_t *state) {
    return Line().Search(handle, state, true, true, true, zumf::kAlarmSearchRom);
}

SKEINSERIAL_ENTRY int16_t QXAPI QXNextAlarm(int32_t handle, uint8_t *state) {
    return Line().Search(handle, state, false, false, true, zumf::kAlarmSearchRom);
}

SKEINSERIAL_ENTRY int16_t QXAPI QXSearch(int32_t handle, uint8_t *state, int16_t reset_state, int16_t do_reset,
                                         int16_t command) {
    return Line().Search(handle, state, false, reset_state != 0, do_reset != 0, static_cast<uint8_t>(command));
}

SKEINSERIAL_ENTRY int32_t SkeinSerialTrafficGet(int32_t port_number, SkeinSerialTraffic *out) {
    return Line().Traffic(port_number, out) ? 1 : 0;
}

SKEINSERIAL_ENTRY void SkeinSerialTrafficClear(void) { Line().TrafficClear(); }
