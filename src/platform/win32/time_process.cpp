// SPDX-License-Identifier: MIT
// Clock, sleep, process id and local time on Win32, with the test hook for the tick and the sleep.
#include "platform/win32/windows_api.h"

#include "platform/platform.h"

namespace zumf::platform {

namespace {

// Zero at load; the executable's ZumfTestClockHooks, if any, is looked up at the first use.
bool g_hooks_looked_up;
const TestClockHooks *g_hooks;

const TestClockHooks *Hooks() {
    if (!g_hooks_looked_up) {
        FARPROC symbol = GetProcAddress(GetModuleHandleA(nullptr), "ZumfTestClockHooks");
        g_hooks = reinterpret_cast<const TestClockHooks *>(reinterpret_cast<void *>(symbol));
        g_hooks_looked_up = true;
    }
    return g_hooks;
}

}  // namespace

uint32_t TickCount() {
    const TestClockHooks *hooks = Hooks();
    if (hooks && hooks->tick) return hooks->tick();
    return GetTickCount();
}

void SleepMs(uint32_t milliseconds) {
    const TestClockHooks *hooks = Hooks();
    if (hooks && hooks->sleep) {
        hooks->sleep(milliseconds);
        return;
    }
    Sleep(milliseconds);
}

uint32_t ProcessId() { return GetCurrentProcessId(); }

LocalTime Now() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

}  // namespace zumf::platform
