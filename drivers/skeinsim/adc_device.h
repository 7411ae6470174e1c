// SPDX-License-Identifier: MIT
// Quad A-D converter (memory type 9): three 8-byte register pages (conversion results, control and
// status, alarm settings). A blank device holds the power-on values: results 0x00, control and
// status 0x08 0x8C per channel, alarm settings 0x00 0xFF per channel.
//
//   0xAA TA1 TA2            read memory: the bytes from the address to the end of its page, the
//                           complemented CRC16 of command, address and those bytes; then each further
//                           page with a CRC16 over its own 8 bytes, to the end of memory, then 1s.
//   0x55 TA1 TA2 data...    write memory: after each data byte the device sends the complemented
//                           CRC16 (the first over command, address and byte, the later ones seeded
//                           with the byte's address), then the byte as it now reads; the conversion
//                           results (page 0) cannot be written.
// Conversions are not modelled: page 0 holds what the bus file gives.
#pragma once

#include "device.h"

namespace skeinsim {

class AdcDevice : public Device {
  public:
    static constexpr uint8_t kReadMemory = 0xAA;
    static constexpr uint8_t kWriteMemory = 0x55;
    static constexpr size_t kPageSize = 8;
    static constexpr size_t kMemorySize = 3 * kPageSize;

    AdcDevice(const DeviceRecord &record, const FamilyInfo &family);

  protected:
    void OnSelected() override;
    void OnByte(uint8_t byte) override;
    void OnSent() override;
    void OnFunctionEnd(int partial_bits) override;

  private:
    enum class Step { kCommand, kAddress, kWriteData, kReadMemory, kWriteAnswer, kIdle };

    void AddressDone();
    void TalkPage(bool first);
    void TalkComplementedCrc(uint16_t crc);

    Step step_ = Step::kIdle;
    uint8_t command_ = 0;
    uint8_t args_[2] = {0, 0};
    int args_count_ = 0;
    size_t address_ = 0;
    bool first_byte_ = true;
};

}  // namespace skeinsim
