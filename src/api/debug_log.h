// SPDX-License-Identifier: MIT
// The optional debug log, switched on by the registry and opened at attach.
#pragma once

namespace zumf::debug_log {

// Reads the registry and opens the log; returns the resulting level (0 = off).
int Open();
// Current level, 0 when off.
int Level();
// Formatted write, flushed at once. Callers test the level first.
void Write(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void Close();

}  // namespace zumf::debug_log
