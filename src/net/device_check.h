// SPDX-License-Identifier: MIT
// The check every memory and file operation starts with.
#pragma once

#include <cstdint>

#include "net/memory_traits.h"
#include "zumf32.h"

namespace zumf {

constexpr int kCheckWrite = 0;
constexpr int kCheckRead = 1;

// 1 when the current device may be used as asked (mode 1 read, 0 write), else -200, -17, -2 or
// -21. Fills the 6-byte raw family record. May end a pending program job.
int16_t CheckMemoryDevice(int32_t handle, uint8_t *state, int mode, uint8_t *family_record);

}  // namespace zumf
