// SPDX-License-Identifier: MIT
// 4K-bit EEPROM (memory type 7): the scratchpad engine with the device's CRC16 after a write that
// reaches the scratchpad's end, and a copy (0x55) that needs the strong pull-up to program the
// EEPROM, answered with alternating bits once done.
#pragma once

#include "scratchpad_device.h"

namespace skeinsim {

class EepromDevice : public ScratchpadDevice {
  public:
    EepromDevice(const DeviceRecord &record, const FamilyInfo &family);
};

}  // namespace skeinsim
