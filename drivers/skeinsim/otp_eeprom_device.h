// SPDX-License-Identifier: MIT
// 256-bit EEPROM with a 64-bit one-time-programmable register (memory type 5): one 32-byte page
// written through a 32-byte scratchpad, addressed by one byte whose low 5 bits count (and wrap).
//
//   0xF0 TA                 read memory from TA to the end of memory, then 1s.
//   0x0F TA data...         write scratchpad from TA, wrapping at its end.
//   0xAA TA                 read scratchpad from TA, wrapping, until the next reset.
//   0x55 0xA5               copy the whole scratchpad into memory, done with the strong pull-up
//                           (a slot before it cancels the copy). Another key does nothing.
//   0x99 TA data...         write the register's 8-byte scratchpad from TA (low 3 bits, wrapping);
//                           ignored once the register is locked.
//   0xC3 TA                 read the register (once locked) or its scratchpad, wrapping.
//   0x66 0x00               read the status byte: 0xFC once the register is locked, else 0xFF.
//   0x5A 0xA5               copy the register's scratchpad into the register and lock it, done with
//                           the strong pull-up; refused once locked.
//
// Model keys of the bus-file record: "otp" (16 hex digits, the register; 0xFF bytes when absent),
// "otp_locked" (bool), and "faults": {"copy_fails": true | n} as for the other scratchpad models.
#pragma once

#include <array>

#include "scratchpad_device.h"

namespace skeinsim {

class OtpEepromDevice : public Device {
  public:
    static constexpr uint8_t kReadMemory = 0xF0;
    static constexpr uint8_t kWriteScratchpad = 0x0F;
    static constexpr uint8_t kReadScratchpad = 0xAA;
    static constexpr uint8_t kCopyScratchpad = 0x55;
    static constexpr uint8_t kWriteRegister = 0x99;
    static constexpr uint8_t kReadRegister = 0xC3;
    static constexpr uint8_t kReadStatus = 0x66;
    static constexpr uint8_t kCopyAndLock = 0x5A;
    static constexpr uint8_t kCopyKey = 0xA5;
    static constexpr uint8_t kStatusKey = 0x00;
    static constexpr uint8_t kStatusUnlocked = 0xFF;
    static constexpr uint8_t kStatusLocked = 0xFC;
    static constexpr size_t kMemorySize = 32;
    static constexpr size_t kRegisterSize = 8;

    OtpEepromDevice(const DeviceRecord &record, const FamilyInfo &family);

  protected:
    void OnSelected() override;
    void OnByte(uint8_t byte) override;
    void OnSent() override;
    void OnPullup(bool on, uint64_t duration_ns) override;
    void FunctionSample(bool line) override;
    void OnFunctionEnd(int partial_bits) override;

  private:
    enum class Step { kCommand, kArgument, kData, kRegisterData, kWaitPower, kReadMemory, kReadScratchpad,
                      kReadRegister, kIdle };

    void StartCommand(uint8_t command);
    void ArgumentDone(uint8_t argument);
    void Powered();
    void StoreRegister();

    CopyFault copy_fault_;
    std::array<uint8_t, kMemorySize> scratchpad_{};
    std::array<uint8_t, kRegisterSize> register_{};
    std::array<uint8_t, kRegisterSize> register_scratchpad_{};
    bool locked_ = false;

    Step step_ = Step::kIdle;
    uint8_t command_ = 0;
    size_t offset_ = 0;
};

}  // namespace skeinsim
