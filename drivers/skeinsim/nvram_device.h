// SPDX-License-Identifier: MIT
// NVRAM devices (memory type 1): read memory, and writes through a 32-byte scratchpad.
//
//   0xF0 TA1 TA2            read memory: the device streams bytes from the address to the end of
//                           memory, then releases the line (the master reads 0xFF).
//   0x0F TA1 TA2 data...    write scratchpad from offset TA & 0x1F; E/S = offset of the last byte
//                           written, PF (0x20) when a reset cut a byte short, OF (0x40) when data ran
//                           past the scratchpad's end (the excess is dropped).
//   0xAA                    read scratchpad: TA1, TA2, E/S, then the scratchpad from the start offset
//                           to its end, then 0xFF.
//   0x55 TA1 TA2 E/S        copy scratchpad: only when all three bytes equal the device's own (so
//                           never with PF or OF set); copies offsets start..E to the page of TA, sets
//                           AA (0x80) and answers 0x00 bytes until the next reset. A refused copy
//                           changes nothing and leaves the line released (0xFF).
#pragma once

#include <array>

#include "device.h"

namespace skeinsim {

class NvramDevice : public Device {
  public:
    static constexpr uint8_t kReadMemory = 0xF0;
    static constexpr uint8_t kWriteScratchpad = 0x0F;
    static constexpr uint8_t kReadScratchpad = 0xAA;
    static constexpr uint8_t kCopyScratchpad = 0x55;
    static constexpr size_t kScratchpadSize = 32;
    static constexpr uint8_t kOffsetMask = 0x1F;
    static constexpr uint8_t kFlagPartial = 0x20;
    static constexpr uint8_t kFlagOverflow = 0x40;
    static constexpr uint8_t kFlagAuthorised = 0x80;
    static constexpr uint8_t kCopyDone = 0x00;

    NvramDevice(const DeviceRecord &record, const FamilyInfo &family);

  protected:
    void OnSelected() override;
    void OnByte(uint8_t byte) override;
    void OnSent() override;
    void OnFunctionEnd(int partial_bits) override;

  private:
    enum class Step { kCommand, kAddress, kData, kAuthorisation, kReadMemory, kCopyAnswer, kDone };

    void StartCommand(uint8_t command);
    void CommandAddressDone();
    void Copy();

    Step step_ = Step::kCommand;
    uint8_t command_ = 0;
    uint8_t args_[3] = {0, 0, 0};
    int args_count_ = 0;
    size_t read_address_ = 0;
    size_t write_offset_ = 0;  // next scratchpad offset to write

    std::array<uint8_t, kScratchpadSize> scratchpad_{};
    uint16_t target_ = 0;  // TA2:TA1
    uint8_t ending_ = 0;   // E/S
};

}  // namespace skeinsim
