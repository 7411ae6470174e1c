// SPDX-License-Identifier: MIT
// The small OS layer: module loading, read-only registry, clock, sleep, process id, local time.
// One header; posix/ and win32/ implement it.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zumf::platform {

// ---- Module loading ----------------------------------------------------------------------
using Module = void *;
// Loads a driver library by name. A name with a path is used as given; a bare name is found
// through the system's search order, which never includes the current directory.
Module LoadModule(const char *name);
void *FindSymbol(Module module, const char *name);
void FreeModule(Module module);

// ---- Registry, read only, under HKEY_LOCAL_MACHINE -----------------------------------------
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;

using RegistryKey = void *;
// Opens HKEY_LOCAL_MACHINE\<path> for reading; false when the key does not exist.
bool OpenRegistryKey(const char *path, RegistryKey *key);
// Reads a value as RegQueryValueExA does: on entry *size is the buffer size, on success *size is
// the value's size (a REG_SZ counts its terminating zero) and *type its type. Fails when the value
// is missing or larger than the buffer.
bool QueryRegistryValue(RegistryKey key, const char *name, uint32_t *type, uint8_t *data, uint32_t *size);
void CloseRegistryKey(RegistryKey key);

// ---- Time and process --------------------------------------------------------------------
// Milliseconds since an arbitrary start, wrapping at 32 bits.
uint32_t TickCount();
void SleepMs(uint32_t milliseconds);
uint32_t ProcessId();

struct LocalTime {
    int year, month, day, hour, minute, second;
};
LocalTime Now();

// Test hook: a host program may replace the tick source and the sleep by defining (and exporting
// from the executable) the C symbol `ZumfTestClockHooks` of this type. Looked up once.
struct TestClockHooks {
    uint32_t (*tick)();
    void (*sleep)(uint32_t milliseconds);
};

// ---- Debug log file ---------------------------------------------------------------------------
// Path of the debug log when the registry names none.
const char *DefaultDebugLogPath();
// Opens the log for appending (and reading), creating it for this user alone. On POSIX never
// through a symbolic link, and only a regular file this user owns: in a folder others may write
// (/tmp) another user's link or file would receive the log. Null on failure, with *why naming
// the reason.
std::FILE *OpenDebugLogFile(const char *path, const char **why);

// ---- Process attach and detach -------------------------------------------------------------
// What the platform's entry point (the shared object's constructor and destructor, DllMain) runs
// at process attach and detach. The library registers its own two functions by defining this
// constant table (api/library_entry.cpp): constant-initialised, so nothing has to run before the
// entry point, and the platform layer needs nothing from the layers above it.
struct ProcessHooks {
    void (*attach)();
    void (*detach)();
};
extern const ProcessHooks kProcessHooks;

}  // namespace zumf::platform
