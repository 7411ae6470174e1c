// SPDX-License-Identifier: MIT
// The exported low-level functions: each picks the entry table of the handle's port type and
// forwards its arguments unchanged to the slot, or answers the slot's missing result (the entry
// list in zumf32_driver.h). Nothing here loads a driver.
#include "api/dispatch.h"
#include "zumf32.h"

using zumf::Forward;

extern "C" {

// Gives callers one exported function per driver slot, for calls made on a handle that a session
// start returned. Forward's template argument fixes the signature the slot is called through, so
// the function type and the slot constant on a line must name the same entry. A driver is loaded
// beforehand by the session starts or the version query in sessions.cpp, which look entries up by
// port type shifted left by four: type 5 becomes 0x50. The functions keep no state and check no
// argument, so ranges, null pointers and buffer sizes reach the driver as the caller gave them.
ZUMF32_EXPORT int16_t QXAPI QXSetup(int32_t handle) {
    return Forward<QXSetup_fn>(handle, ZUMF_SLOT_SETUP);
}

// The value stays 16 bits wide on its way through: 0x1FF reaches the driver as 0x1FF, not cut to
// 0xFF.
ZUMF32_EXPORT int16_t QXAPI QXTouchByte(int32_t handle, int16_t byte) {
    return Forward<QXTouchByte_fn>(handle, ZUMF_SLOT_TOUCH_BYTE, byte);
}

ZUMF32_EXPORT int16_t QXAPI QXTouchReset(int32_t handle) {
    return Forward<QXTouchReset_fn>(handle, ZUMF_SLOT_TOUCH_RESET);
}

// The argument is not reduced to 0 or 1 here; a 2 arrives at the driver as 2.
ZUMF32_EXPORT int16_t QXAPI QXTouchBit(int32_t handle, int16_t bit) {
    return Forward<QXTouchBit_fn>(handle, ZUMF_SLOT_TOUCH_BIT, bit);
}

// Leaves g_driver_loaded and g_module alone, so the driver module stays loaded after this call
// until LibraryDetach frees it.
ZUMF32_EXPORT int16_t QXAPI QXClose(int32_t handle) {
    return Forward<QXClose_fn>(handle, ZUMF_SLOT_CLOSE);
}

ZUMF32_EXPORT int16_t QXAPI QXProgramPulse(int32_t handle) {
    return Forward<QXProgramPulse_fn>(handle, ZUMF_SLOT_PROGRAM_PULSE);
}

ZUMF32_EXPORT int16_t QXAPI QXPortSetup(int32_t handle) {
    return Forward<QXPortSetup_fn>(handle, ZUMF_SLOT_PORT_SETUP);
}

// Apart from the handle, this is the one 32-bit integer argument in these forwarders; narrowing it
// to int16_t like its neighbours would lose the upper half.
ZUMF32_EXPORT int16_t QXAPI QXLine(int32_t handle, int32_t value) {
    return Forward<QXLine_fn>(handle, ZUMF_SLOT_LINE, value);
}

ZUMF32_EXPORT int16_t QXAPI QXSkeinCom(int32_t handle, int16_t operation, int16_t value) {
    return Forward<QXSkeinCom_fn>(handle, ZUMF_SLOT_SKEIN_COM, operation, value);
}

// Three arguments of one type: swapping them would still compile, so their order must match the
// function type.
ZUMF32_EXPORT int16_t QXAPI QXSkeinLevel(int32_t handle, int16_t a, int16_t b, int16_t c) {
    return Forward<QXSkeinLevel_fn>(handle, ZUMF_SLOT_SKEIN_LEVEL, a, b, c);
}

// Callers that want a session ended must call this before the library unloads, because
// LibraryDetach releases the drivers without ending open sessions.
ZUMF32_EXPORT int16_t QXAPI QXEndSession(int32_t handle) {
    return Forward<QXEndSession_fn>(handle, ZUMF_SLOT_END_SESSION);
}

ZUMF32_EXPORT int16_t QXAPI QXValidSession(int32_t handle) {
    return Forward<QXValidSession_fn>(handle, ZUMF_SLOT_VALID_SESSION);
}

// The state pointer is passed on without a copy, so the driver works on the caller's own buffer,
// here and in the other calls that take one.
ZUMF32_EXPORT int16_t QXAPI QXSearch(int32_t handle, uint8_t *state, int16_t reset_state, int16_t do_reset,
                                     int16_t command) {
    return Forward<QXSearch_fn>(handle, ZUMF_SLOT_SEARCH, state, reset_state, do_reset, command);
}

ZUMF32_EXPORT int16_t QXAPI QXAccess(int32_t handle, uint8_t *state) {
    return Forward<QXAccess_fn>(handle, ZUMF_SLOT_ACCESS, state);
}

ZUMF32_EXPORT int16_t QXAPI QXOverAccess(int32_t handle, uint8_t *state) {
    return Forward<QXOverAccess_fn>(handle, ZUMF_SLOT_OVER_ACCESS, state);
}

ZUMF32_EXPORT int16_t QXAPI QXStrongAccess(int32_t handle, uint8_t *state) {
    return Forward<QXStrongAccess_fn>(handle, ZUMF_SLOT_STRONG_ACCESS, state);
}

ZUMF32_EXPORT int16_t QXAPI QXStrongAlarmAccess(int32_t handle, uint8_t *state) {
    return Forward<QXStrongAlarmAccess_fn>(handle, ZUMF_SLOT_STRONG_ALARM_ACCESS, state);
}

// The rom array holds int16_t elements, not bytes, so a caller with a byte array must widen it
// first.
ZUMF32_EXPORT int16_t QXAPI QXRom(int32_t handle, uint8_t *state, int16_t *rom) {
    return Forward<QXRom_fn>(handle, ZUMF_SLOT_ROM, state, rom);
}

ZUMF32_EXPORT int16_t QXAPI QXFamilySearchSetup(int32_t handle, uint8_t *state, int16_t family) {
    return Forward<QXFamilySearchSetup_fn>(handle, ZUMF_SLOT_FAMILY_SEARCH_SETUP, state, family);
}

ZUMF32_EXPORT int16_t QXAPI QXSkipFamily(int32_t handle, uint8_t *state) {
    return Forward<QXSkipFamily_fn>(handle, ZUMF_SLOT_SKIP_FAMILY, state);
}

ZUMF32_EXPORT int16_t QXAPI QXAutoOverDrive(int32_t handle, uint8_t *state, int16_t mode) {
    return Forward<QXAutoOverDrive_fn>(handle, ZUMF_SLOT_AUTO_OVER_DRIVE, state, mode);
}

// The capacity is the one argument that tells the driver how much room the buffer has; nothing
// here compares the two.
ZUMF32_EXPORT int16_t QXAPI QXReadPacket(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer,
                                         int16_t capacity) {
    return Forward<QXReadPacket_fn>(handle, ZUMF_SLOT_READ_PACKET, state, page, buffer, capacity);
}

ZUMF32_EXPORT int16_t QXAPI QXWritePacket(int32_t handle, uint8_t *state, int16_t page, uint8_t *data,
                                          int16_t length) {
    return Forward<QXWritePacket_fn>(handle, ZUMF_SLOT_WRITE_PACKET, state, page, data, length);
}

ZUMF32_EXPORT int16_t QXAPI QXBlockIO(int32_t handle, uint8_t *buffer, int16_t length) {
    return Forward<QXBlockIO_fn>(handle, ZUMF_SLOT_BLOCK_IO, buffer, length);
}

// No buffer size is passed, so the caller must provide room for everything the driver writes.
ZUMF32_EXPORT int16_t QXAPI QXExtendedReadPage(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer,
                                               int16_t status_memory) {
    return Forward<QXExtendedReadPage_fn>(handle, ZUMF_SLOT_EXTENDED_READ_PAGE, state, page,
                                          buffer, status_memory);
}

// The data value comes before the address, and bits_per_pulse is a pointer, which lets the driver
// read or update the caller's variable.
ZUMF32_EXPORT int16_t QXAPI QXProgramByte(int32_t handle, uint8_t *state, int16_t data, int16_t address,
                                          int16_t status_memory, int16_t *bits_per_pulse, int16_t accept_cleared) {
    return Forward<QXProgramByte_fn>(handle, ZUMF_SLOT_PROGRAM_BYTE, state, data, address,
                                     status_memory, bits_per_pulse, accept_cleared);
}

// Here length stands between data and address; both are int16_t, so exchanging them would compile.
ZUMF32_EXPORT int16_t QXAPI QXProgramBlock(int32_t handle, uint8_t *state, uint8_t *data, int16_t length,
                                           int16_t address, int16_t *bits_per_pulse) {
    return Forward<QXProgramBlock_fn>(handle, ZUMF_SLOT_PROGRAM_BLOCK, state, data, length, address,
                                      bits_per_pulse);
}

// Shares its parameter list with QXBlockIO, so the slot constant is what keeps the two calls
// apart.
ZUMF32_EXPORT int16_t QXAPI QXBlockStream(int32_t handle, uint8_t *buffer, int16_t length) {
    return Forward<QXBlockStream_fn>(handle, ZUMF_SLOT_BLOCK_STREAM, buffer, length);
}

// The record is untyped and comes without a size; caller and driver must already agree on its
// layout.
ZUMF32_EXPORT int16_t QXAPI QXGetAdapterSpec(int32_t handle, void *record) {
    return Forward<QXGetAdapterSpec_fn>(handle, ZUMF_SLOT_GET_ADAPTER_SPEC, record);
}

}  // extern "C"
