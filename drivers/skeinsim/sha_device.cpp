// SPDX-License-Identifier: MIT
#include "sha_device.h"

namespace skeinsim {

namespace {

// Sets up the scratchpad engine for a device that adds CRCs, counts page writes and stops a CRC
// read after one page, and adds an erase command to it.
ScratchpadTraits ShaTraits() {
    ScratchpadTraits traits;
    traits.crc_after_write = true;
    traits.crc_after_read = true;
    traits.read_with_crc = true;
    traits.counters = true;
    traits.crc_read_continues = false;
    return traits;
}

}  // namespace

ShaDevice::ShaDevice(const DeviceRecord &record, const FamilyInfo &family)
    : ScratchpadDevice(record, family, ShaTraits()) {}

bool ShaDevice::OnOtherCommand(uint8_t command) {
    if (command != kEraseScratchpad) return false;
    scratchpad().fill(0xFF);
    // The target address and the end offset stay as they were.
    ClearAuthorised();
    AnswerDone();
    return true;
}

}  // namespace skeinsim
