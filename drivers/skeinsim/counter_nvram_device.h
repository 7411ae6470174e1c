// SPDX-License-Identifier: MIT
// NVRAM with write counters (memory type 6): the scratchpad engine with the copy command 0x5A,
// no device CRC on the scratchpad, and read memory with counter 0xA5 (page bytes, the page's write
// counter, 4 zero bytes, CRC16), which streams on page by page. Each copy into a page counts up
// that page's counter ("counters" in the bus file).
#pragma once

#include "scratchpad_device.h"

namespace skeinsim {

class CounterNvramDevice : public ScratchpadDevice {
  public:
    static constexpr uint8_t kCopyScratchpad = 0x5A;

    CounterNvramDevice(const DeviceRecord &record, const FamilyInfo &family);
};

}  // namespace skeinsim
