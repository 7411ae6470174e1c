// SPDX-License-Identifier: MIT
#include "eeprom_device.h"

namespace skeinsim {

namespace {

// Selects the scratchpad engine's CRC after writes and its pull-up-dependent copy; the constructor
// hands these traits to the base class.
ScratchpadTraits EepromTraits() {
    ScratchpadTraits traits;
    traits.crc_after_write = true;
    traits.copy_needs_pullup = true;
    return traits;
}

}  // namespace

EepromDevice::EepromDevice(const DeviceRecord &record, const FamilyInfo &family)
    : ScratchpadDevice(record, family, EepromTraits()) {}

}  // namespace skeinsim
