// SPDX-License-Identifier: MIT
// Test driver exporting all 43 entries: each of its own optional entries must replace the
// library's fallback.
#define TEST_DRIVER_ALL_ENTRIES
#include "test_driver_common.h"
