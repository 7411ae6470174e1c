// SPDX-License-Identifier: MIT
// What the recording test drivers remember about the calls they receive; read by the tests through
// the drivers' control functions (same library path as the loader's, so the same instance).
#pragma once

#include <stdint.h>

#define TEST_DRIVER_MAX_ARGS 8
#define TEST_DRIVER_MAX_CALLS 256

typedef struct TestDriverCall {
    char entry[32];                      // entry name, e.g. "QXTouchByte"
    int32_t arg_count;                   // arguments after the handle (all of them for the two without)
    int64_t args[TEST_DRIVER_MAX_ARGS];  // integers as passed; pointers as their address
} TestDriverCall;

// Codes the drivers answer: the slot number plus this base, except QXValidSession and QXPortSetup
// (1, so the library's own layers accept the session) and QXExtendedStartSession (a handle).
#define TEST_DRIVER_RESULT_BASE 100
// Bits a test driver sets in its handles beside the port type and number; the library must pass
// them through untouched.
#define TEST_DRIVER_HANDLE_BITS 0x12300

// Control functions exported by every test driver.
typedef int32_t (*TestDriverCallCount_fn)(void);
typedef int32_t (*TestDriverGetCall_fn)(int32_t index, TestDriverCall *out);
typedef void (*TestDriverClear_fn)(void);
