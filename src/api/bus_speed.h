// SPDX-License-Identifier: MIT
// The bus speed operations of QXSkeinCom and the two speeds, named once for every layer.
#pragma once

#include <cstdint>

#include "zumf32.h"

namespace zumf {

constexpr int16_t kSkeinComSetSpeed = 0;
constexpr int16_t kSkeinComReadSpeed = 1;
constexpr int16_t kSpeedNormal = 0;
constexpr int16_t kSpeedOverdrive = 1;

// The speed now set (0 normal, 1 overdrive), or the driver's negative result.
inline int16_t ReadBusSpeed(int32_t handle) { return QXSkeinCom(handle, kSkeinComReadSpeed, 0); }
// Sets the speed; returns the speed now set.
inline int16_t SetBusSpeed(int32_t handle, int16_t speed) { return QXSkeinCom(handle, kSkeinComSetSpeed, speed); }

}  // namespace zumf
