// SPDX-License-Identifier: MIT
// The reliability tests' clock: the library's tick source for this test program. The packet
// cache keeps pages for 8 s; a check must see the device, not what an earlier
// session read or believed it wrote, so a test moves the clock past that lifetime.
#pragma once

namespace reliability_test {

// Moves the library's tick past the packet cache's lifetime: every cached page is stale.
void ForgetCache();

}  // namespace reliability_test
