// SPDX-License-Identifier: MIT
// Test driver lacking one required entry (QXGetAdapterSpec): the loader must reject it.
#define TEST_DRIVER_WITHOUT_ADAPTER_SPEC
#include "test_driver_common.h"
