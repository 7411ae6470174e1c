// SPDX-License-Identifier: MIT
#include "test_clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace {

constexpr uint32_t kPastCacheLifetimeMs = 10000;

std::atomic<uint32_t> g_clock_offset_ms{0};

uint32_t TestTick() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) +
           g_clock_offset_ms.load();
}

// Layout of the library's clock hook record: tick source, sleep (null: the real one).
struct ClockHooks {
    uint32_t (*tick)();
    void (*sleep)(uint32_t);
};

}  // namespace

extern "C" const ClockHooks ZumfTestClockHooks = {&TestTick, nullptr};

namespace reliability_test {

void ForgetCache() { g_clock_offset_ms += kPastCacheLifetimeMs; }

}  // namespace reliability_test
