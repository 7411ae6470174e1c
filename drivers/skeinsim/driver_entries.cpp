// SPDX-License-Identifier: MIT
// The port driver entries of the simulated bus. Built twice: skeinsim (the library supplies the block
// transfers from QXTouchByte and QXTouchReset) and skeinsim_native (SKEINSIM_NATIVE_BLOCKS: the
// driver's own QXBlockIO and QXBlockStream, traced as BLOCK).
#include <cstring>

#include "simulator.h"
#include "skeinsim_control.h"
#include "zumf32_driver.h"

// Exports the driver's C interface and forwards nearly all of it to the one Simulator instance,
// which keeps the sessions, the bus and the trace. Callers open a session with
// QXExtendedStartSession and pass its handle to the port calls; the trace and bus time functions
// take no handle. Results come back as the simulator gives them, except that validity checks
// become 1 or 0. A build switch adds the two block transfer entries.
#define SKEINSIM_ENTRY extern "C" __attribute__((visibility("default")))

using skeinsim::Simulator;

namespace {

#ifdef SKEINSIM_NATIVE_BLOCKS
// QXGetAdapterSpec passes this on, so it has to agree with whether the block entries below are
// compiled in.
constexpr bool kNativeBlocks = true;
constexpr char kVersionText[] = "skeinsim 1.0 native (simulated Skein bus)";
#else
constexpr bool kNativeBlocks = false;
constexpr char kVersionText[] = "skeinsim 1.0 (simulated Skein bus)";
#endif

// Every entry reaches the same instance through this, so state is shared across handles.
Simulator &Sim() { return Simulator::Instance(); }

}  // namespace

SKEINSIM_ENTRY int16_t QXAPI QXSetup(int32_t handle) {
    (void)handle;
    // Nothing needs preparing per port, so success is reported for any handle, valid or not.
    return 1;
}

SKEINSIM_ENTRY int16_t QXAPI QXClose(int32_t handle) {
    (void)handle;
    return 1;
}

SKEINSIM_ENTRY int32_t QXAPI QXExtendedStartSession(int16_t port_number, int16_t port_type, int32_t *options) {
    (void)options;  // the library applies the speed option itself
    // The simulator's result is passed on unchanged, including when no session could be started.
    return Sim().StartSession(port_number, port_type);
}

SKEINSIM_ENTRY int16_t QXAPI QXEndSession(int32_t handle) { return Sim().EndSession(handle); }

SKEINSIM_ENTRY int16_t QXAPI QXValidSession(int32_t handle) { return Sim().Valid(handle) ? 1 : 0; }

// There is no hardware to configure; a valid session is all that is checked.
SKEINSIM_ENTRY int16_t QXAPI QXPortSetup(int32_t handle) { return Sim().Valid(handle) ? 1 : 0; }

SKEINSIM_ENTRY int16_t QXAPI QXGetVersion(char *text) {
    if (!text) return 0;
    // The size includes the terminating zero, so the caller's buffer needs 35 bytes, or 42 in the
    // native build.
    std::memcpy(text, kVersionText, sizeof kVersionText);
    return 1;
}

SKEINSIM_ENTRY int16_t QXAPI QXGetAdapterSpec(int32_t handle, void *record) {
    return Sim().AdapterSpec(handle, record, kNativeBlocks);
}

SKEINSIM_ENTRY int16_t QXAPI QXTouchReset(int32_t handle) { return Sim().TouchReset(handle); }

// Masking keeps the low 8 bits, so a sign-extended -1 is sent as 0xFF.
SKEINSIM_ENTRY int16_t QXAPI QXTouchByte(int32_t handle, int16_t byte) { return Sim().TouchByte(handle, byte & 0xFF); }

SKEINSIM_ENTRY int16_t QXAPI QXTouchBit(int32_t handle, int16_t bit) { return Sim().TouchBit(handle, bit); }

SKEINSIM_ENTRY int16_t QXAPI QXSkeinCom(int32_t handle, int16_t operation, int16_t value) {
    return Sim().SkeinCom(handle, operation, value);
}

SKEINSIM_ENTRY int16_t QXAPI QXSkeinLevel(int32_t handle, int16_t a, int16_t b, int16_t c) {
    return Sim().SkeinLevel(handle, a, b, c);
}

SKEINSIM_ENTRY int16_t QXAPI QXProgramPulse(int32_t handle) { return Sim().ProgramPulse(handle); }

#ifdef SKEINSIM_NATIVE_BLOCKS
// The buffer is handed over as it is, so it has to hold `length` bytes for the whole call.
SKEINSIM_ENTRY int16_t QXAPI QXBlockIO(int32_t handle, uint8_t *buffer, int16_t length) {
    return Sim().BlockIO(handle, buffer, length);
}

SKEINSIM_ENTRY int16_t QXAPI QXBlockStream(int32_t handle, uint8_t *buffer, int16_t length) {
    return Sim().BlockStream(handle, buffer, length);
}
#endif

// Count, get and clear work on the same trace, so clearing it makes indexes obtained earlier
// meaningless.
SKEINSIM_ENTRY int32_t SkeinSimTraceCount(void) { return Sim().TraceCount(); }
SKEINSIM_ENTRY int32_t SkeinSimTraceGet(int32_t index, SkeinSimEvent *out) { return Sim().TraceGet(index, out); }
SKEINSIM_ENTRY void SkeinSimTraceClear(void) { Sim().TraceClear(); }
SKEINSIM_ENTRY uint64_t SkeinSimBusTimeNs(void) { return Sim().BusTimeNs(); }
