// SPDX-License-Identifier: MIT
// SHA device memory (memory type 10): the scratchpad engine with the device's CRC16 after a full
// write and after a scratchpad read, a copy (0x55) that completes at once, erase scratchpad 0xC3
// (all bytes 0xFF, answered with alternating bits), and the page read with counter 0xA5 (page bytes,
// the page's write counter, 4 zero bytes, CRC16), after which the device sends alternating bits
// (its computation done) instead of further pages. The authentication itself is not modelled.
#pragma once

#include "scratchpad_device.h"

namespace skeinsim {

class ShaDevice : public ScratchpadDevice {
  public:
    static constexpr uint8_t kEraseScratchpad = 0xC3;

    ShaDevice(const DeviceRecord &record, const FamilyInfo &family);

  protected:
    bool OnOtherCommand(uint8_t command) override;
};

}  // namespace skeinsim
