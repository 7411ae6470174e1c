// SPDX-License-Identifier: MIT
#include "counter_nvram_device.h"

namespace skeinsim {

namespace {

// Sets up the shared scratchpad engine for counter NVRAM: the constructor passes these traits to
// ScratchpadDevice once, and traits not set here keep their defaults.
ScratchpadTraits CounterNvramTraits() {
    ScratchpadTraits traits;
    traits.copy_command = CounterNvramDevice::kCopyScratchpad;
    traits.read_with_crc = true;
    traits.counters = true;
    traits.crc_read_continues = true;
    return traits;
}

}  // namespace

CounterNvramDevice::CounterNvramDevice(const DeviceRecord &record, const FamilyInfo &family)
    : ScratchpadDevice(record, family, CounterNvramTraits()) {}

}  // namespace skeinsim
