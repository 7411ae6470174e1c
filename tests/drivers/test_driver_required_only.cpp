// SPDX-License-Identifier: MIT
// Test driver exporting exactly the 11 required entries: optional slots stay empty or get the
// library's fallbacks.
#include "test_driver_common.h"
