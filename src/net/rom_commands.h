// SPDX-License-Identifier: MIT
// The ROM commands of the Skein bus, which start every exchange after a reset.
#pragma once

#include <cstdint>

namespace zumf {

constexpr uint8_t kReadRom = 0x33;
constexpr uint8_t kMatchRom = 0x55;
constexpr uint8_t kOverdriveMatchRom = 0x69;
constexpr uint8_t kAlarmSearchRom = 0xEC;
constexpr uint8_t kSearchRom = 0xF0;

}  // namespace zumf
