// Temperature recorder memory (memory type 8). Its address space has 256 pages of 32 bytes (the
// general-purpose pages of the family table, then registers and logs), all of it kept as memory in
// the bus file. The scratchpad engine with the device's CRC16 after a full write and after a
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
