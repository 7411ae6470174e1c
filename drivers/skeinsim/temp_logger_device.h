// SPDX-License-Identifier: MIT
// Temperature recorder memory (memory type 8). Its address space has 256 pages of 32 bytes: the 16
// general-purpose pages of the family table (the bus file's "memory"), then registers and logs (its
// "registers" key, 0xFF where absent); all of it is read and written the same way. The scratchpad engine with the device's CRC16 after a full write and after a
// scratchpad read, a copy (0x55) that completes at once, and read memory with CRC 0xA5 (page bytes,
// then CRC16), which streams on page by page.
#pragma once

#include "scratchpad_device.h"

namespace skeinsim {

class TempLoggerDevice : public ScratchpadDevice {
  public:
    static constexpr size_t kAddressSpace = 256 * 32;

    TempLoggerDevice(const DeviceRecord &record, const FamilyInfo &family);
};

}  // namespace skeinsim
