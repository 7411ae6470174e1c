// SPDX-License-Identifier: MIT
#include "temp_logger_device.h"

namespace skeinsim {

namespace {

// Fields not set here keep the defaults of ScratchpadTraits, so changing a default there can
// change this device too.
ScratchpadTraits TempLoggerTraits() {
    ScratchpadTraits traits;
    traits.crc_after_write = true;
    traits.crc_after_read = true;
    traits.read_with_crc = true;
    traits.crc_read_continues = true;
    // 256 * 32 is 8192 bytes, addresses 0 to 0x1FFF.
    traits.address_space = TempLoggerDevice::kAddressSpace;
    return traits;
}

}  // namespace

TempLoggerDevice::TempLoggerDevice(const DeviceRecord &record, const FamilyInfo &family)
    : ScratchpadDevice(record, family, TempLoggerTraits()) {}

}  // namespace skeinsim
