// SPDX-License-Identifier: MIT
// The library's clock as the fuzz targets that link it see it (ZumfTestClockHooks, defined in
// fuzz_clock.cpp): it stands still within an input and moves on by more than the packet cache
// keeps a page between inputs, so no input is served pages cached from another; sleeps (EEPROM
// copy waits) return at once.
#pragma once

namespace zumf_fuzz {

// Call at the start of every input.
void AdvanceClock();

}  // namespace zumf_fuzz
