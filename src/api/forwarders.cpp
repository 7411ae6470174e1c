// The exported low-level functions: each picks the entry table of the handle's port type and
// forwards its arguments unchanged to the slot. Nothing here loads a driver.
#include "api/dispatch.h"
#include "zumf32.h"

namespace zumf {
namespace {

// Calls the slot with the handle and the remaining arguments, or answers `missing` when the type's
// driver is not loaded or the slot is empty.
template <typename Fn, typename... Args>
int16_t Forward(int32_t handle, ZumfDriverSlot slot, int16_t missing, Args... args) {
    const Fn fn = Entry<Fn>(handle, slot);
    return fn ? fn(handle, args...) : missing;
}

}  // namespace
}  // namespace zumf

using zumf::Forward;

extern "C" {

ZUMF32_EXPORT int16_t QXAPI QXSetup(int32_t handle) {
    return Forward<QXSetup_fn>(handle, ZUMF_SLOT_SETUP, ZUMF_NO_DRIVER);
}

ZUMF32_EXPORT int16_t QXAPI QXTouchByte(int32_t handle, int16_t byte) {
    return Forward<QXTouchByte_fn>(handle, ZUMF_SLOT_TOUCH_BYTE, ZUMF_NO_DRIVER, byte);
}

ZUMF32_EXPORT int16_t QXAPI QXTouchReset(int32_t handle) {
    return Forward<QXTouchReset_fn>(handle, ZUMF_SLOT_TOUCH_RESET, ZUMF_NO_DRIVER);
}

ZUMF32_EXPORT int16_t QXAPI QXTouchBit(int32_t handle, int16_t bit) {
    return Forward<QXTouchBit_fn>(handle, ZUMF_SLOT_TOUCH_BIT, ZUMF_NO_DRIVER, bit);
}

ZUMF32_EXPORT int16_t QXAPI QXClose(int32_t handle) {
    return Forward<QXClose_fn>(handle, ZUMF_SLOT_CLOSE, ZUMF_NO_DRIVER);
}

ZUMF32_EXPORT int16_t QXAPI QXProgramPulse(int32_t handle) {
    return Forward<QXProgramPulse_fn>(handle, ZUMF_SLOT_PROGRAM_PULSE, ZUMF_NET_NOT_SUPPORTED);
}

ZUMF32_EXPORT int16_t QXAPI QXPortSetup(int32_t handle) {
    return Forward<QXPortSetup_fn>(handle, ZUMF_SLOT_PORT_SETUP, ZUMF_NO_DRIVER);
}

ZUMF32_EXPORT int16_t QXAPI QXLine(int32_t handle, int32_t value) {
    return Forward<QXLine_fn>(handle, ZUMF_SLOT_LINE, ZUMF_NET_NOT_SUPPORTED, value);
}

ZUMF32_EXPORT int16_t QXAPI QXSkeinCom(int32_t handle, int16_t operation, int16_t value) {
    return Forward<QXSkeinCom_fn>(handle, ZUMF_SLOT_SKEIN_COM, ZUMF_NET_NOT_SUPPORTED, operation, value);
}

ZUMF32_EXPORT int16_t QXAPI QXSkeinLevel(int32_t handle, int16_t a, int16_t b, int16_t c) {
    return Forward<QXSkeinLevel_fn>(handle, ZUMF_SLOT_SKEIN_LEVEL, ZUMF_NET_NOT_SUPPORTED, a, b, c);
}

ZUMF32_EXPORT int16_t QXAPI QXEndSession(int32_t handle) {
    return Forward<QXEndSession_fn>(handle, ZUMF_SLOT_END_SESSION, ZUMF_NO_DRIVER);
}

ZUMF32_EXPORT int16_t QXAPI QXValidSession(int32_t handle) {
    return Forward<QXValidSession_fn>(handle, ZUMF_SLOT_VALID_SESSION, ZUMF_NO_DRIVER);
}

ZUMF32_EXPORT int16_t QXAPI QXSearch(int32_t handle, uint8_t *state, int16_t reset_state, int16_t do_reset,
                                     int16_t command) {
    return Forward<QXSearch_fn>(handle, ZUMF_SLOT_SEARCH, ZUMF_NO_DRIVER, state, reset_state, do_reset, command);
}

ZUMF32_EXPORT int16_t QXAPI QXAccess(int32_t handle, uint8_t *state) {
    return Forward<QXAccess_fn>(handle, ZUMF_SLOT_ACCESS, ZUMF_NO_DRIVER, state);
}

ZUMF32_EXPORT int16_t QXAPI QXOverAccess(int32_t handle, uint8_t *state) {
    return Forward<QXOverAccess_fn>(handle, ZUMF_SLOT_OVER_ACCESS, ZUMF_NO_DRIVER, state);
}

ZUMF32_EXPORT int16_t QXAPI QXStrongAccess(int32_t handle, uint8_t *state) {
    return Forward<QXStrongAccess_fn>(handle, ZUMF_SLOT_STRONG_ACCESS, ZUMF_NO_DRIVER, state);
}

ZUMF32_EXPORT int16_t QXAPI QXStrongAlarmAccess(int32_t handle, uint8_t *state) {
    return Forward<QXStrongAlarmAccess_fn>(handle, ZUMF_SLOT_STRONG_ALARM_ACCESS, ZUMF_NO_DRIVER, state);
}

ZUMF32_EXPORT int16_t QXAPI QXRom(int32_t handle, uint8_t *state, int16_t *rom) {
    return Forward<QXRom_fn>(handle, ZUMF_SLOT_ROM, ZUMF_NO_DRIVER, state, rom);
}

ZUMF32_EXPORT int16_t QXAPI QXFamilySearchSetup(int32_t handle, uint8_t *state, int16_t family) {
    return Forward<QXFamilySearchSetup_fn>(handle, ZUMF_SLOT_FAMILY_SEARCH_SETUP, ZUMF_NO_DRIVER, state, family);
}

ZUMF32_EXPORT int16_t QXAPI QXSkipFamily(int32_t handle, uint8_t *state) {
    return Forward<QXSkipFamily_fn>(handle, ZUMF_SLOT_SKIP_FAMILY, ZUMF_NO_DRIVER, state);
}

ZUMF32_EXPORT int16_t QXAPI QXAutoOverDrive(int32_t handle, uint8_t *state, int16_t mode) {
    return Forward<QXAutoOverDrive_fn>(handle, ZUMF_SLOT_AUTO_OVER_DRIVE, ZUMF_NO_DRIVER, state, mode);
}

ZUMF32_EXPORT int16_t QXAPI QXReadPacket(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer,
                                         int16_t capacity) {
    return Forward<QXReadPacket_fn>(handle, ZUMF_SLOT_READ_PACKET, ZUMF_NO_DRIVER, state, page, buffer, capacity);
}

ZUMF32_EXPORT int16_t QXAPI QXWritePacket(int32_t handle, uint8_t *state, int16_t page, uint8_t *data,
                                          int16_t length) {
    return Forward<QXWritePacket_fn>(handle, ZUMF_SLOT_WRITE_PACKET, ZUMF_NO_DRIVER, state, page, data, length);
}

ZUMF32_EXPORT int16_t QXAPI QXBlockIO(int32_t handle, uint8_t *buffer, int16_t length) {
    return Forward<QXBlockIO_fn>(handle, ZUMF_SLOT_BLOCK_IO, ZUMF_NO_DRIVER, buffer, length);
}

ZUMF32_EXPORT int16_t QXAPI QXExtendedReadPage(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer,
                                               int16_t status_memory) {
    return Forward<QXExtendedReadPage_fn>(handle, ZUMF_SLOT_EXTENDED_READ_PAGE, ZUMF_NO_DRIVER, state, page,
                                          buffer, status_memory);
}

ZUMF32_EXPORT int16_t QXAPI QXProgramByte(int32_t handle, uint8_t *state, int16_t data, int16_t address,
                                          int16_t status_memory, int16_t *bits_per_pulse, int16_t accept_cleared) {
    return Forward<QXProgramByte_fn>(handle, ZUMF_SLOT_PROGRAM_BYTE, ZUMF_NO_DRIVER, state, data, address,
                                     status_memory, bits_per_pulse, accept_cleared);
}

ZUMF32_EXPORT int16_t QXAPI QXProgramBlock(int32_t handle, uint8_t *state, uint8_t *data, int16_t length,
                                           int16_t address, int16_t *bits_per_pulse) {
    return Forward<QXProgramBlock_fn>(handle, ZUMF_SLOT_PROGRAM_BLOCK, ZUMF_NO_DRIVER, state, data, length, address,
                                      bits_per_pulse);
}

ZUMF32_EXPORT int16_t QXAPI QXBlockStream(int32_t handle, uint8_t *buffer, int16_t length) {
    return Forward<QXBlockStream_fn>(handle, ZUMF_SLOT_BLOCK_STREAM, ZUMF_NET_NOT_SUPPORTED, buffer, length);
}

ZUMF32_EXPORT int16_t QXAPI QXGetAdapterSpec(int32_t handle, void *record) {
    return Forward<QXGetAdapterSpec_fn>(handle, ZUMF_SLOT_GET_ADAPTER_SPEC, ZUMF_NO_DRIVER, record);
}

}  // extern "C"
