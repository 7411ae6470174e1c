// SPDX-License-Identifier: MIT
#include "fuzz_clock.h"

#include <cstdint>

#include "platform/platform.h"

namespace zumf_fuzz {

namespace {

constexpr uint32_t kStepMs = 10000;  // longer than the packet cache keeps a page
uint32_t g_tick = 1000;

uint32_t FakeTick() { return g_tick; }
void NoSleep(uint32_t) {}

}  // namespace

void AdvanceClock() { g_tick += kStepMs; }

}  // namespace zumf_fuzz

extern "C" __attribute__((visibility("default"))) const zumf::platform::TestClockHooks ZumfTestClockHooks = {
    &zumf_fuzz::FakeTick, &zumf_fuzz::NoSleep};
