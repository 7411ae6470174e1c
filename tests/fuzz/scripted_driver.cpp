// SPDX-License-Identifier: MIT
// Port driver whose bus answers are a script (see scripted_driver.h). It keeps one session per
// port and reports the speed the library last set.
#include "scripted_driver.h"

#include <cstring>
#include <vector>

#include "zumf32_driver.h"

// Resets, bytes and bits all draw on one shared cursor through TakeByte, so the order of calls
// alone decides which answer each gets; handles are not looked at there. Setting a new script
// rewinds the cursor but leaves the session and speed as they were.
#define SCRIPTED_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

std::vector<uint8_t> g_script;
size_t g_next;
uint8_t g_bits;      // the byte bits are taken from
int g_bits_left;     // bits of g_bits not yet used
int16_t g_speed;
int32_t g_session;   // 0: none
int32_t g_sessions;  // sessions started, for handle bits above the port

// At the end of the script *out stays untouched, so QXTouchByte's preset 0xFF becomes its answer.
bool TakeByte(uint8_t *out) {
    if (g_next >= g_script.size()) return false;
    *out = g_script[g_next++];
    return true;
}

}  // namespace

SCRIPTED_ENTRY void ScriptedDriverSetAnswers(const uint8_t *script, size_t size) {
    g_script.assign(script, script + size);
    g_next = 0;
    // Otherwise bits left from the previous script would be answered first.
    g_bits_left = 0;
}

SCRIPTED_ENTRY int16_t QXAPI QXSetup(int32_t) { return 1; }
SCRIPTED_ENTRY int16_t QXAPI QXClose(int32_t) { return 1; }

SCRIPTED_ENTRY int32_t QXAPI QXExtendedStartSession(int16_t port_number, int16_t port_type, int32_t *) {
    if (g_session) return 0;
    // Runs 1 to 0x7FFF, then back to 1, so a handle is never 0 and stays positive. First session,
    // type 6, port 1: 0x161.
    g_sessions = (g_sessions % 0x7FFF) + 1;
    g_session = (g_sessions << 8) | ((port_type & 0x0F) << 4) | (port_number & 0x0F);
    g_speed = 0;
    return g_session;
}

SCRIPTED_ENTRY int16_t QXAPI QXEndSession(int32_t handle) {
    if (!g_session || handle != g_session) return 0;
    g_session = 0;
    return 1;
}

SCRIPTED_ENTRY int16_t QXAPI QXValidSession(int32_t handle) { return g_session && handle == g_session ? 1 : 0; }
SCRIPTED_ENTRY int16_t QXAPI QXPortSetup(int32_t handle) { return QXValidSession(handle); }

SCRIPTED_ENTRY int16_t QXAPI QXGetVersion(char *text) {
    static const char kText[] = "scripted fuzz driver";
    if (!text) return 0;
    // The size includes the terminating zero, so text needs room for 21 bytes.
    std::memcpy(text, kText, sizeof kText);
    return 1;
}

SCRIPTED_ENTRY int16_t QXAPI QXGetAdapterSpec(int32_t, void *) { return 1; }

SCRIPTED_ENTRY int16_t QXAPI QXTouchReset(int32_t) {
    uint8_t b = 0;
    if (!TakeByte(&b)) return 0;
    // The mask keeps any byte inside the table: 0x0C gives index 4, result 3.
    return kScriptedResetResults[b & 7];
}

SCRIPTED_ENTRY int16_t QXAPI QXTouchByte(int32_t, int16_t) {
    uint8_t b = 0xFF;
    TakeByte(&b);
    return b;
}

SCRIPTED_ENTRY int16_t QXAPI QXTouchBit(int32_t, int16_t) {
    // Unused bits survive byte calls in between: with script 05 A0, a bit, a byte and a bit read
    // 1, A0, 0.
    if (g_bits_left == 0) {
        if (!TakeByte(&g_bits)) return 1;
        g_bits_left = 8;
    }
    const int16_t bit = g_bits & 1;
    g_bits = static_cast<uint8_t>(g_bits >> 1);
    --g_bits_left;
    return bit;
}

SCRIPTED_ENTRY int16_t QXAPI QXSkeinCom(int32_t, int16_t operation, int16_t value) {
    // Any other operation just reads the speed back.
    if (operation == 0) g_speed = value;
    return g_speed;
}

SCRIPTED_ENTRY int16_t QXAPI QXSkeinLevel(int32_t, int16_t, int16_t, int16_t) { return 1; }
SCRIPTED_ENTRY int16_t QXAPI QXProgramPulse(int32_t) { return 1; }
