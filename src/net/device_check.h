// The check every memory and file operation starts with.
#pragma once

#include <cstdint>

#include "zumf32.h"

namespace zumf {

constexpr int kCheckWrite = 0;
constexpr int kCheckRead = 1;

// 1 when the current device may be used as asked (mode 1 read, 0 write), else -200, -17, -2 or
// -21. Fills the 6-byte raw family record. May end a pending program job.
int16_t CheckMemoryDevice(int32_t handle, uint8_t *state, int mode, uint8_t *family_record);

inline bool IsEpromType(int memory_type) {
    return memory_type == MEM_EPROM || memory_type == MEM_EPROM_EXT || memory_type == MEM_EPROM_SWITCH;
}

// Memory types written page by page through a scratchpad (everything with memory that is
// neither EPROM nor the A-D converter's registers).
inline bool IsRewritableType(int memory_type) {
    return memory_type == MEM_NVRAM || memory_type == MEM_EEPROM_OTP || memory_type == MEM_NVRAM_COUNTER ||
           memory_type == MEM_EEPROM || memory_type == MEM_TEMP_LOGGER || memory_type == MEM_SHA;
}

}  // namespace zumf
