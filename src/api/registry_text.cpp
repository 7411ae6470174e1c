// SPDX-License-Identifier: MIT
#include "api/registry_text.h"

#include <climits>

namespace zumf {

// Fetches a registry value as bounded text and, separately, turns decimal text into a clamped
// 32-bit integer. Neither function reports an error by itself: callers check the read flag, and
// unusable text converts to 0.
RegistryText ReadRegistryText(platform::RegistryKey key, const char *name) {
    RegistryText value;
    // Going in, size is the room offered: 255 of the 256 bytes, which keeps the last one for the
    // terminator.
    value.size = kRegistryValueLimit;
    value.read = platform::QueryRegistryValue(key, name, &value.type, reinterpret_cast<uint8_t *>(value.text),
                                              &value.size);
    if (!value.read) value.text[0] = '\0';
    // Registry strings may be stored without a terminator; a full 255-byte value ends here, a
    // shorter one at the zeros the array started with.
    value.text[kRegistryValueLimit] = '\0';
    return value;
}

int32_t TextToInt(const char *text) {
    if (!text) return 0;
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Stopping just past 2147483648 keeps the int64_t from overflowing on long input, yet lets
        // -2147483648 through exactly.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace zumf
