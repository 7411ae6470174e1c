// SPDX-License-Identifier: MIT
// Clock, sleep, process id and local time on POSIX, with the test hook for the tick and the sleep.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace zumf::platform {

namespace {

// Zero at load; the executable's ZumfTestClockHooks, if any, is looked up at the first use.
bool g_hooks_looked_up;
const TestClockHooks *g_hooks;

const TestClockHooks *Hooks() {
    if (!g_hooks_looked_up) {
        g_hooks = static_cast<const TestClockHooks *>(dlsym(RTLD_DEFAULT, "ZumfTestClockHooks"));
        g_hooks_looked_up = true;
    }
    return g_hooks;
}

}  // namespace

uint32_t TickCount() {
    const TestClockHooks *hooks = Hooks();
    if (hooks && hooks->tick) return hooks->tick();
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void SleepMs(uint32_t milliseconds) {
    const TestClockHooks *hooks = Hooks();
    if (hooks && hooks->sleep) {
        hooks->sleep(milliseconds);
        return;
    }
    timespec wait;
    wait.tv_sec = static_cast<time_t>(milliseconds / 1000u);
    wait.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    // Resume after signals until the whole time has passed.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

LocalTime Now() {
    const time_t now = time(nullptr);
    tm parts{};
    localtime_r(&now, &parts);
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

}  // namespace zumf::platform
