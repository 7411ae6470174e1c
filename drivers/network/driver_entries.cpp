// SPDX-License-Identifier: MIT
// The port driver entries of the network port driver: the required ones, the bus speed, power,
// line and programming pulse, and every entry the library would otherwise supply itself, each
// forwarded whole to the server's port (network_driver.cpp). Session checks, port setup, setup,
// close and QXRom's read mode are answered here, without a round trip.
#include <cstring>

#include "net/state_buffer.h"
#include "network_driver.h"
#include "zumf32_driver.h"

#ifdef _WIN32
#define SKEINNET_ENTRY extern "C"
#else
#define SKEINNET_ENTRY extern "C" __attribute__((visibility("default")))
#endif

using skeinnet::CallBuffers;
using skeinnet::Driver;

namespace {

constexpr char kVersionText[] = "skeinnet 1.0 (a port of a zumf serve server)";
constexpr size_t kRawPageOut = 41;  // the most QXExtendedReadPage writes: a counter page and one byte

Driver &Net() { return Driver::Instance(); }

int16_t Plain(int32_t handle, int slot, std::vector<int32_t> arguments = {}) {
    return Net().Call(handle, slot, arguments, CallBuffers{});
}

int16_t WithState(int32_t handle, int slot, uint8_t *state, std::vector<int32_t> arguments = {}) {
    CallBuffers buffers;
    buffers.state = state;
    return Net().Call(handle, slot, arguments, buffers);
}

int16_t Block(int32_t handle, int slot, uint8_t *buffer, int16_t length) {
    CallBuffers buffers;
    buffers.data_in = buffer;
    buffers.data_out = buffer;
    buffers.data_out_size = length > 0 ? static_cast<size_t>(length) : 0;
    return Net().Call(handle, slot, {length}, buffers);
}

}  // namespace

SKEINNET_ENTRY int16_t QXAPI QXSetup(int32_t handle) { return Net().Valid(handle) ? 1 : 0; }

SKEINNET_ENTRY int16_t QXAPI QXClose(int32_t handle) { return Net().Valid(handle) ? 1 : 0; }

SKEINNET_ENTRY int32_t QXAPI QXExtendedStartSession(int16_t port_number, int16_t port_type, int32_t *options) {
    return Net().StartSession(port_number, port_type, options);
}

SKEINNET_ENTRY int16_t QXAPI QXEndSession(int32_t handle) { return Net().EndSession(handle); }

SKEINNET_ENTRY int16_t QXAPI QXValidSession(int32_t handle) { return Net().Valid(handle) ? 1 : 0; }

SKEINNET_ENTRY int16_t QXAPI QXGetVersion(char *text) {
    if (!text) return 0;
    std::memcpy(text, kVersionText, sizeof kVersionText);
    return 1;
}

SKEINNET_ENTRY int16_t QXAPI QXGetAdapterSpec(int32_t handle, void *record) { return Net().AdapterSpec(handle, record); }

// Ready while the lease is open: every call the server runs checks its own port first and fails
// with that port's code, so asking it here as well would only cost a round trip per operation.
SKEINNET_ENTRY int16_t QXAPI QXPortSetup(int32_t handle) { return Net().Valid(handle) ? 1 : 0; }

SKEINNET_ENTRY int16_t QXAPI QXTouchReset(int32_t handle) { return Plain(handle, ZUMF_SLOT_TOUCH_RESET); }

SKEINNET_ENTRY int16_t QXAPI QXTouchByte(int32_t handle, int16_t byte) { return Plain(handle, ZUMF_SLOT_TOUCH_BYTE, {byte}); }

SKEINNET_ENTRY int16_t QXAPI QXTouchBit(int32_t handle, int16_t bit) { return Plain(handle, ZUMF_SLOT_TOUCH_BIT, {bit}); }

SKEINNET_ENTRY int16_t QXAPI QXProgramPulse(int32_t handle) { return Plain(handle, ZUMF_SLOT_PROGRAM_PULSE); }

SKEINNET_ENTRY int16_t QXAPI QXLine(int32_t handle, int32_t value) { return Plain(handle, ZUMF_SLOT_LINE, {value}); }

SKEINNET_ENTRY int16_t QXAPI QXSkeinCom(int32_t handle, int16_t operation, int16_t value) {
    return Plain(handle, ZUMF_SLOT_SKEIN_COM, {operation, value});
}

SKEINNET_ENTRY int16_t QXAPI QXSkeinLevel(int32_t handle, int16_t a, int16_t b, int16_t c) {
    return Plain(handle, ZUMF_SLOT_SKEIN_LEVEL, {a, b, c});
}

SKEINNET_ENTRY int16_t QXAPI QXBlockIO(int32_t handle, uint8_t *buffer, int16_t length) {
    return Block(handle, ZUMF_SLOT_BLOCK_IO, buffer, length);
}

SKEINNET_ENTRY int16_t QXAPI QXBlockStream(int32_t handle, uint8_t *buffer, int16_t length) {
    return Block(handle, ZUMF_SLOT_BLOCK_STREAM, buffer, length);
}

// ---- Search and selection ----------------------------------------------------------------------

SKEINNET_ENTRY int16_t QXAPI QXFirst(int32_t handle, uint8_t *state) { return WithState(handle, ZUMF_SLOT_FIRST, state); }

SKEINNET_ENTRY int16_t QXAPI QXNext(int32_t handle, uint8_t *state) { return WithState(handle, ZUMF_SLOT_NEXT, state); }

SKEINNET_ENTRY int16_t QXAPI QXFirstAlarm(int32_t handle, uint8_t *state) {
    return WithState(handle, ZUMF_SLOT_FIRST_ALARM, state);
}

SKEINNET_ENTRY int16_t QXAPI QXNextAlarm(int32_t handle, uint8_t *state) { return WithState(handle, ZUMF_SLOT_NEXT_ALARM, state); }

SKEINNET_ENTRY int16_t QXAPI QXSearch(int32_t handle, uint8_t *state, int16_t reset_state, int16_t do_reset, int16_t command) {
    return WithState(handle, ZUMF_SLOT_SEARCH, state, {reset_state, do_reset, command});
}

SKEINNET_ENTRY int16_t QXAPI QXFamilySearchSetup(int32_t handle, uint8_t *state, int16_t family) {
    return WithState(handle, ZUMF_SLOT_FAMILY_SEARCH_SETUP, state, {family});
}

SKEINNET_ENTRY int16_t QXAPI QXSkipFamily(int32_t handle, uint8_t *state) { return WithState(handle, ZUMF_SLOT_SKIP_FAMILY, state); }

SKEINNET_ENTRY int16_t QXAPI QXAccess(int32_t handle, uint8_t *state) { return WithState(handle, ZUMF_SLOT_ACCESS, state); }

SKEINNET_ENTRY int16_t QXAPI QXOverAccess(int32_t handle, uint8_t *state) { return WithState(handle, ZUMF_SLOT_OVER_ACCESS, state); }

SKEINNET_ENTRY int16_t QXAPI QXStrongAccess(int32_t handle, uint8_t *state) {
    return WithState(handle, ZUMF_SLOT_STRONG_ACCESS, state);
}

SKEINNET_ENTRY int16_t QXAPI QXStrongAlarmAccess(int32_t handle, uint8_t *state) {
    return WithState(handle, ZUMF_SLOT_STRONG_ALARM_ACCESS, state);
}

SKEINNET_ENTRY int16_t QXAPI QXAutoOverDrive(int32_t handle, uint8_t *state, int16_t mode) {
    return WithState(handle, ZUMF_SLOT_AUTO_OVER_DRIVE, state, {mode});
}

// The read mode only copies the registration number out of the caller's port slot, which is the
// same slot the server would be sent: it is answered here (the library's layers ask it at every
// page). The write mode, which may change the bus speed, goes to the server.
SKEINNET_ENTRY int16_t QXAPI QXRom(int32_t handle, uint8_t *state, int16_t *rom) {
    uint8_t *slot = zumf::FindPortSlot(handle, state);
    if (!slot || !Net().Valid(handle)) return skeinnet::result::kInvalidSession;
    if (!rom) return skeinnet::result::kNotAvailable;
    if (rom[0] == 0) {
        for (int i = 0; i < ZUMF_ROM_SIZE; ++i) rom[i] = slot[zumf::slot::kRomCode + i];
        return skeinnet::result::kOk;
    }
    std::vector<int32_t> entries(rom, rom + ZUMF_ROM_SIZE), back;
    CallBuffers buffers;
    buffers.state = state;
    const int16_t r = Net().Call(handle, ZUMF_SLOT_ROM, entries, buffers, &back);
    for (size_t i = 0; i < back.size() && i < ZUMF_ROM_SIZE; ++i) rom[i] = static_cast<int16_t>(back[i]);
    return r;
}

// ---- Pages and programming ---------------------------------------------------------------------

SKEINNET_ENTRY int16_t QXAPI QXReadPacket(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer, int16_t capacity) {
    CallBuffers buffers;
    buffers.state = state;
    buffers.data_out = buffer;
    // A redirected page puts the replacement page number in the first byte, whatever the capacity.
    buffers.data_out_size = buffer ? static_cast<size_t>(capacity > 1 ? capacity : 1) : 0;
    return Net().Call(handle, ZUMF_SLOT_READ_PACKET, {page, capacity}, buffers);
}

SKEINNET_ENTRY int16_t QXAPI QXWritePacket(int32_t handle, uint8_t *state, int16_t page, uint8_t *data, int16_t length) {
    CallBuffers buffers;
    buffers.state = state;
    buffers.data_in = data;
    return Net().Call(handle, ZUMF_SLOT_WRITE_PACKET, {page, length}, buffers);
}

SKEINNET_ENTRY int16_t QXAPI QXExtendedReadPage(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer,
                                                int16_t status_memory) {
    CallBuffers buffers;
    buffers.state = state;
    buffers.data_out = buffer;
    buffers.data_out_size = buffer ? kRawPageOut : 0;  // the server sends back only the bytes its read wrote
    return Net().Call(handle, ZUMF_SLOT_EXTENDED_READ_PAGE, {page, status_memory}, buffers);
}

SKEINNET_ENTRY int16_t QXAPI QXProgramByte(int32_t handle, uint8_t *state, int16_t data, int16_t address,
                                           int16_t status_memory, int16_t *bits_per_pulse, int16_t accept_cleared) {
    std::vector<int32_t> back;
    CallBuffers buffers;
    buffers.state = state;
    const int16_t r = Net().Call(handle, ZUMF_SLOT_PROGRAM_BYTE,
                                 {data, address, status_memory, bits_per_pulse ? *bits_per_pulse : 0, accept_cleared},
                                 buffers, &back);
    if (bits_per_pulse && back.size() == 1) *bits_per_pulse = static_cast<int16_t>(back[0]);
    return r;
}

SKEINNET_ENTRY int16_t QXAPI QXProgramBlock(int32_t handle, uint8_t *state, uint8_t *data, int16_t length, int16_t address,
                                            int16_t *bits_per_pulse) {
    std::vector<int32_t> back;
    CallBuffers buffers;
    buffers.state = state;
    buffers.data_in = data;
    const int16_t r = Net().Call(handle, ZUMF_SLOT_PROGRAM_BLOCK, {length, address, bits_per_pulse ? *bits_per_pulse : 0},
                                 buffers, &back);
    if (bits_per_pulse && back.size() == 1) *bits_per_pulse = static_cast<int16_t>(back[0]);
    return r;
}
