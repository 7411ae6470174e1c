// SPDX-License-Identifier: MIT
// Reading the library's text values from the registry, and the decimal conversion they use.
#pragma once

#include <cstdint>

#include "api/registry_keys.h"
#include "platform/platform.h"

namespace zumf {

struct RegistryText {
    bool read = false;  // the query succeeded
    uint32_t type = platform::kRegNone;
    uint32_t size = 0;
    char text[kRegistryValueLimit + 1] = {};  // always zero-terminated
};

// Reads a value with the library's size limit; the text is zero-terminated whatever the value holds.
RegistryText ReadRegistryText(platform::RegistryKey key, const char *name);

// Decimal text to integer the way the C library's atoi reads it: leading white space, an optional
// sign, then digits; no digits gives 0. Values beyond the 32-bit range saturate.
int32_t TextToInt(const char *text);

}  // namespace zumf
