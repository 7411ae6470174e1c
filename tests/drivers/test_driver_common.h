// SPDX-License-Identifier: MIT
// Entries of the small recording test drivers. A driver source defines which groups it exports
// and includes this file:
//   TEST_DRIVER_WITHOUT_ADAPTER_SPEC - the required entries except QXGetAdapterSpec
//   TEST_DRIVER_ALL_ENTRIES          - all 43 entries, so every one of the driver's own wins
// Every entry records its call and answers TEST_DRIVER_RESULT_BASE + its slot number.
#pragma once

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "test_driver_record.h"
#include "zumf32_driver.h"

// Logs driver calls instead of touching a bus. An entry passes its name, slot and arguments to
// Record, which appends them to g_calls and forms the usual answer; a test reads the log back
// through TestDriverCallCount and TestDriverGetCall and empties it with TestDriverClear.
// QXPortSetup, QXValidSession and QXExtendedStartSession record too, but return values of their
// own. The log is plain static data without a lock, so calls must not overlap. C linkage and
// default visibility let a loader find the entries by their plain names.
#define TEST_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Only the first g_call_count records are valid; later ones may hold calls from before a clear.
TestDriverCall g_calls[TEST_DRIVER_MAX_CALLS];
// Both the number of valid records and the index of the next free one. It stops at
// TEST_DRIVER_MAX_CALLS.
int32_t g_call_count;

// Arguments are widened to int64_t so that handles, shorts and addresses share one array; a
// negative short keeps its value.
int16_t Record(const char *entry, ZumfDriverSlot slot, std::initializer_list<int64_t> args) {
    // Once the log is full, further calls are dropped but still answered, so a long test has to
    // clear in between.
    if (g_call_count < TEST_DRIVER_MAX_CALLS) {
        TestDriverCall &call = g_calls[g_call_count++];
        // A record is reused after a clear, and the loop below counts up from arg_count, so the
        // old contents must go first.
        memset(&call, 0, sizeof call);
        // Cuts a long name to fit the field and still terminates it.
        snprintf(call.entry, sizeof call.entry, "%s", entry);
        for (int64_t a : args)
            if (call.arg_count < TEST_DRIVER_MAX_ARGS) call.args[call.arg_count++] = a;
    }
    // Subtracting the base gives the slot back, so the return value alone tells a test which entry
    // was reached.
    return static_cast<int16_t>(TEST_DRIVER_RESULT_BASE + slot);
}

// Keeps the address as a number for comparison with the pointer the test passed in. What it points
// to is not recorded, so later changes to a buffer do not show in the log.
int64_t P(const void *pointer) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(pointer)); }

}  // namespace

TEST_DRIVER_EXPORT int32_t TestDriverCallCount(void) { return g_call_count; }

// Copies the record out, so the caller's copy survives a clear. Returns 0 and leaves out untouched
// for an index outside 0 to count - 1.
TEST_DRIVER_EXPORT int32_t TestDriverGetCall(int32_t index, TestDriverCall *out) {
    if (index < 0 || index >= g_call_count || !out) return 0;
    *out = g_calls[index];
    return 1;
}

// Resetting the count is enough: TestDriverGetCall then refuses every index, and Record zeroes
// each entry before reuse.
TEST_DRIVER_EXPORT void TestDriverClear(void) { g_call_count = 0; }

// ---- Required entries ------------------------------------------------------------------------
TEST_DRIVER_EXPORT int16_t QXAPI QXSetup(int32_t h) { return Record("QXSetup", ZUMF_SLOT_SETUP, {h}); }
// The answer is the slot's number, not a byte read from a bus, so data read through this driver
// means nothing.
TEST_DRIVER_EXPORT int16_t QXAPI QXTouchByte(int32_t h, int16_t byte) {
    return Record("QXTouchByte", ZUMF_SLOT_TOUCH_BYTE, {h, byte});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXTouchReset(int32_t h) { return Record("QXTouchReset", ZUMF_SLOT_TOUCH_RESET, {h}); }
TEST_DRIVER_EXPORT int16_t QXAPI QXTouchBit(int32_t h, int16_t bit) {
    return Record("QXTouchBit", ZUMF_SLOT_TOUCH_BIT, {h, bit});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXClose(int32_t h) { return Record("QXClose", ZUMF_SLOT_CLOSE, {h}); }
// Answers a plain 1 in place of Record's number, so a caller that tests for 1 can go on; the call
// is still in the log.
TEST_DRIVER_EXPORT int16_t QXAPI QXPortSetup(int32_t h) {
    Record("QXPortSetup", ZUMF_SLOT_PORT_SETUP, {h});
    return 1;
}
// Packs the port into the handle: type 5 and number 2 put 0x52 in the low byte, on top of
// TEST_DRIVER_HANDLE_BITS. Only the low four bits of each survive, so type 0x15 gives the same
// handle as type 5.
TEST_DRIVER_EXPORT int32_t QXAPI QXExtendedStartSession(int16_t number, int16_t type, int32_t *options) {
    Record("QXExtendedStartSession", ZUMF_SLOT_EXTENDED_START_SESSION, {number, type, P(options)});
    return TEST_DRIVER_HANDLE_BITS | ((type & 0x0F) << 4) | (number & 0x0F);
}
TEST_DRIVER_EXPORT int16_t QXAPI QXEndSession(int32_t h) { return Record("QXEndSession", ZUMF_SLOT_END_SESSION, {h}); }
// No session state is kept, so this is 1 for whatever handle is given, even after QXEndSession.
TEST_DRIVER_EXPORT int16_t QXAPI QXValidSession(int32_t h) {
    Record("QXValidSession", ZUMF_SLOT_VALID_SESSION, {h});
    return 1;
}
// Writes "test driver <file name>" so a test can tell copies of the same driver apart.
TEST_DRIVER_EXPORT int16_t QXAPI QXGetVersion(char *text) {
    Record("QXGetVersion", ZUMF_SLOT_GET_VERSION, {P(text)});
    Dl_info info;
    const char *name = "?";
    // Asks the loader which file holds this very function. The name stays "?" if the lookup fails.
    if (dladdr(reinterpret_cast<void *>(&QXGetVersion), &info) && info.dli_fname) {
        // Keeps what follows the last slash: "/tmp/a/one.so" becomes "one.so", and a path without
        // a slash is used whole.
        const char *slash = strrchr(info.dli_fname, '/');
        name = slash ? slash + 1 : info.dli_fname;
    }
    // The cap of 60 characters limits the text to 73 bytes with its prefix and terminator, which
    // the caller's buffer must hold.
    if (text) sprintf(text, "test driver %.60s", name);
    return static_cast<int16_t>(TEST_DRIVER_RESULT_BASE + ZUMF_SLOT_GET_VERSION);
}
#if !defined(TEST_DRIVER_WITHOUT_ADAPTER_SPEC)
// Records the address of the record but does not fill it in. Leaving this one entry out gives a
// driver that lacks a required export.
TEST_DRIVER_EXPORT int16_t QXAPI QXGetAdapterSpec(int32_t h, void *record) {
    return Record("QXGetAdapterSpec", ZUMF_SLOT_GET_ADAPTER_SPEC, {h, P(record)});
}
#endif

// ---- Optional entries ------------------------------------------------------------------------
#if defined(TEST_DRIVER_ALL_ENTRIES)
TEST_DRIVER_EXPORT int16_t QXAPI QXProgramPulse(int32_t h) {
    return Record("QXProgramPulse", ZUMF_SLOT_PROGRAM_PULSE, {h});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXLine(int32_t h, int32_t v) { return Record("QXLine", ZUMF_SLOT_LINE, {h, v}); }
TEST_DRIVER_EXPORT int16_t QXAPI QXSkeinCom(int32_t h, int16_t op, int16_t v) {
    return Record("QXSkeinCom", ZUMF_SLOT_SKEIN_COM, {h, op, v});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXSkeinLevel(int32_t h, int16_t a, int16_t b, int16_t c) {
    return Record("QXSkeinLevel", ZUMF_SLOT_SKEIN_LEVEL, {h, a, b, c});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXDisconnect(int32_t h) { return Record("QXDisconnect", ZUMF_SLOT_DISCONNECT, {h}); }
// The search entries leave the state buffer alone and answer their slot number, so a loop that
// waits for 1 ends at once unless that number is 1.
TEST_DRIVER_EXPORT int16_t QXAPI QXFirst(int32_t h, uint8_t *s) { return Record("QXFirst", ZUMF_SLOT_FIRST, {h, P(s)}); }
TEST_DRIVER_EXPORT int16_t QXAPI QXNext(int32_t h, uint8_t *s) { return Record("QXNext", ZUMF_SLOT_NEXT, {h, P(s)}); }
TEST_DRIVER_EXPORT int16_t QXAPI QXSearch(int32_t h, uint8_t *s, int16_t a, int16_t b, int16_t c) {
    return Record("QXSearch", ZUMF_SLOT_SEARCH, {h, P(s), a, b, c});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXAccess(int32_t h, uint8_t *s) { return Record("QXAccess", ZUMF_SLOT_ACCESS, {h, P(s)}); }
TEST_DRIVER_EXPORT int16_t QXAPI QXOverAccess(int32_t h, uint8_t *s) {
    return Record("QXOverAccess", ZUMF_SLOT_OVER_ACCESS, {h, P(s)});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXStrongAccess(int32_t h, uint8_t *s) {
    return Record("QXStrongAccess", ZUMF_SLOT_STRONG_ACCESS, {h, P(s)});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXStrongAlarmAccess(int32_t h, uint8_t *s) {
    return Record("QXStrongAlarmAccess", ZUMF_SLOT_STRONG_ALARM_ACCESS, {h, P(s)});
}
// No ROM is written to the caller's array; only its address is logged.
TEST_DRIVER_EXPORT int16_t QXAPI QXRom(int32_t h, uint8_t *s, int16_t *rom) {
    return Record("QXRom", ZUMF_SLOT_ROM, {h, P(s), P(rom)});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXFirstAlarm(int32_t h, uint8_t *s) {
    return Record("QXFirstAlarm", ZUMF_SLOT_FIRST_ALARM, {h, P(s)});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXNextAlarm(int32_t h, uint8_t *s) {
    return Record("QXNextAlarm", ZUMF_SLOT_NEXT_ALARM, {h, P(s)});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXFamilySearchSetup(int32_t h, uint8_t *s, int16_t f) {
    return Record("QXFamilySearchSetup", ZUMF_SLOT_FAMILY_SEARCH_SETUP, {h, P(s), f});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXSkipFamily(int32_t h, uint8_t *s) {
    return Record("QXSkipFamily", ZUMF_SLOT_SKIP_FAMILY, {h, P(s)});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXAutoOverDrive(int32_t h, uint8_t *s, int16_t m) {
    return Record("QXAutoOverDrive", ZUMF_SLOT_AUTO_OVER_DRIVE, {h, P(s), m});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXReadPacket(int32_t h, uint8_t *s, int16_t p, uint8_t *b, int16_t n) {
    return Record("QXReadPacket", ZUMF_SLOT_READ_PACKET, {h, P(s), p, P(b), n});
}
// Logged in call order, so a test finds the start page at index 2, the buffer address at 3 and the
// length at 4.
TEST_DRIVER_EXPORT int16_t QXAPI QXWritePacket(int32_t h, uint8_t *s, int16_t p, uint8_t *b, int16_t n) {
    return Record("QXWritePacket", ZUMF_SLOT_WRITE_PACKET, {h, P(s), p, P(b), n});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXBlockIO(int32_t h, uint8_t *b, int16_t n) {
    return Record("QXBlockIO", ZUMF_SLOT_BLOCK_IO, {h, P(b), n});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXExtendedReadPage(int32_t h, uint8_t *s, int16_t p, uint8_t *b, int16_t m) {
    return Record("QXExtendedReadPage", ZUMF_SLOT_EXTENDED_READ_PAGE, {h, P(s), p, P(b), m});
}
// The longest argument list here, seven values; TEST_DRIVER_MAX_ARGS must be at least 7 or the
// last ones are lost from the log.
TEST_DRIVER_EXPORT int16_t QXAPI QXProgramByte(int32_t h, uint8_t *s, int16_t d, int16_t a, int16_t m, int16_t *bits,
                                               int16_t t) {
    return Record("QXProgramByte", ZUMF_SLOT_PROGRAM_BYTE, {h, P(s), d, a, m, P(bits), t});
}
// d is a buffer here and is logged as an address, whereas in QXProgramByte d is a plain number.
TEST_DRIVER_EXPORT int16_t QXAPI QXProgramBlock(int32_t h, uint8_t *s, uint8_t *d, int16_t n, int16_t a, int16_t *bits) {
    return Record("QXProgramBlock", ZUMF_SLOT_PROGRAM_BLOCK, {h, P(s), P(d), n, a, P(bits)});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXTransfer(int32_t h, uint8_t *b, int16_t n) {
    return Record("QXTransfer", ZUMF_SLOT_TRANSFER, {h, P(b), n});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXGetTransfer(int32_t h, uint8_t *b, int16_t n) {
    return Record("QXGetTransfer", ZUMF_SLOT_GET_TRANSFER, {h, P(b), n});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXSendTransfer(int32_t h, uint8_t *b, int16_t n) {
    return Record("QXSendTransfer", ZUMF_SLOT_SEND_TRANSFER, {h, P(b), n});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXSendSleep(int32_t h, int16_t v) {
    return Record("QXSendSleep", ZUMF_SLOT_SEND_SLEEP, {h, v});
}
TEST_DRIVER_EXPORT int16_t QXAPI QXLookForSleep(int32_t h) { return Record("QXLookForSleep", ZUMF_SLOT_LOOK_FOR_SLEEP, {h}); }
TEST_DRIVER_EXPORT int16_t QXAPI QXGetAck(int32_t h) { return Record("QXGetAck", ZUMF_SLOT_GET_ACK, {h}); }
TEST_DRIVER_EXPORT int16_t QXAPI QXSendAck(int32_t h, int16_t v) { return Record("QXSendAck", ZUMF_SLOT_SEND_ACK, {h, v}); }
// The buffer comes back as it was sent, so a caller that looks for device answers in it finds its
// own bytes.
TEST_DRIVER_EXPORT int16_t QXAPI QXBlockStream(int32_t h, uint8_t *b, int16_t n) {
    return Record("QXBlockStream", ZUMF_SLOT_BLOCK_STREAM, {h, P(b), n});
}
#endif
