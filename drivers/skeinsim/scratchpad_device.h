// SPDX-License-Identifier: MIT
// Memory devices written through a 32-byte scratchpad with two target-address bytes and an E/S
// register: the engine shared by the counter NVRAM, the 4K-bit EEPROM, the temperature recorder and
// the SHA device. Each of those is a thin class that picks its traits.
//
//   0xF0 TA1 TA2            read memory from the address to the end of memory, then 1s.
//   0x0F TA1 TA2 data...    write scratchpad from offset TA & 0x1F. E/S = offset of the last byte
//                           written, PF (0x20) when a reset cut a byte short, OF (0x40) when data ran
//                           past the scratchpad's end. With `crc_after_write` the device answers the
//                           complemented CRC16 of command, address and data, low byte first, as soon
//                           as the last scratchpad byte (offset 31) has arrived.
//   0xAA                    read scratchpad: TA1, TA2, E/S, the bytes from the start offset to the
//                           scratchpad's end; with `crc_after_read` then the complemented CRC16 of
//                           0xAA, TA1, TA2, E/S and those bytes.
//   copy TA1 TA2 E/S        copy offsets start..E of the scratchpad into the page of TA, only when
//                           all three bytes equal the device's own (so never with PF, OF or AA set).
//                           Sets AA (0x80). With `copy_needs_pullup` the copy happens when the master
//                           switches the strong pull-up on (any slot first cancels it). Success is
//                           answered with alternating bits (0xAA bytes) until the next reset; a
//                           refused or failed copy changes nothing and leaves the line released.
//   0xA5 TA1 TA2            (`read_with_crc`) read memory with CRC: the bytes from the address to
//                           the end of its page, with `counters` the page's write counter (4 bytes,
//                           little endian) and 4 zero bytes, then the complemented CRC16 of command,
//                           address and those bytes. Later pages follow with a CRC16 over their own
//                           bytes (`crc_read_continues`), or alternating bits follow.
//
// Model keys of the bus-file record:
//   "counters": [n0, n1, ...]     per-page write counters (pages with `counters`), 0 when absent.
//   "registers": "hex"            the address space after the data memory (with `address_space`),
//                                 0xFF where absent.
//   "faults": {"copy_fails": true | n}   every copy fails, or the next n copies (n counts down).
#pragma once

#include <array>
#include <vector>

#include "device.h"

namespace skeinsim {

struct ScratchpadTraits {
    uint8_t copy_command = 0x55;
    bool crc_after_write = false;
    bool crc_after_read = false;
    bool copy_needs_pullup = false;
    bool read_with_crc = false;
    bool counters = false;
    bool crc_read_continues = true;
    // Bytes the read and copy commands reach; beyond the family's data memory they are kept in
    // the record's "registers" key. 0: the data memory only.
    size_t address_space = 0;
};

// Whether a bus-file value is a whole number from 0 to max.
bool IsCount(const nlohmann::json &value, uint64_t max);

// The "faults" key's copy failure setting, shared by the scratchpad models: true fails every copy,
// a count fails that many copies and counts down in the record.
class CopyFault {
  public:
    // Reads the setting; returns false and sets *error for a value of the wrong kind.
    bool Load(const nlohmann::json &extra, std::string *error);
    // Whether this copy fails; a count is used up and written back into extra.
    bool Take(nlohmann::json *extra);

  private:
    bool always_ = false;
    uint64_t remaining_ = 0;
};

class ScratchpadDevice : public Device {
  public:
    static constexpr uint8_t kReadMemory = 0xF0;
    static constexpr uint8_t kWriteScratchpad = 0x0F;
    static constexpr uint8_t kReadScratchpad = 0xAA;
    static constexpr uint8_t kReadWithCrc = 0xA5;
    static constexpr size_t kScratchpadSize = 32;
    static constexpr size_t kPageSize = 32;
    static constexpr uint8_t kOffsetMask = 0x1F;
    static constexpr uint8_t kFlagPartial = 0x20;
    static constexpr uint8_t kFlagOverflow = 0x40;
    static constexpr uint8_t kFlagAuthorised = 0x80;
    // Alternating bits sent after a completed operation.
    static constexpr uint8_t kDonePattern = 0xAA;

    ScratchpadDevice(const DeviceRecord &record, const FamilyInfo &family, const ScratchpadTraits &traits);

    // Write counter of a page (0 for pages without one).
    uint32_t counter(size_t page) const { return page < counters_.size() ? counters_[page] : 0; }

  protected:
    void OnSelected() override;
    void OnByte(uint8_t byte) override;
    void OnSent() override;
    void OnPullup(bool on, uint64_t duration_ns) override;
    void OnFunctionEnd(int partial_bits) override;
    void FunctionSample(bool line) override;

    // A command byte the engine does not know; returns true when the model took it.
    virtual bool OnOtherCommand(uint8_t command) {
        (void)command;
        return false;
    }
    // Sends alternating bits until the next reset.
    void AnswerDone();
    std::array<uint8_t, kScratchpadSize> &scratchpad() { return scratchpad_; }
    void ClearAuthorised() { ending_ = static_cast<uint8_t>(ending_ & ~kFlagAuthorised); }

  private:
    enum class Step { kCommand, kAddress, kData, kAuthorisation, kWaitPower, kReadMemory, kReadCrc, kDone, kDoneAnswer, kIdle };

    void StartCommand(uint8_t command);
    void AddressDone();
    void Authorise();
    void Copy();
    void TalkCrcPage(bool first);
    void TalkComplementedCrc(uint16_t crc);
    void LoadUpper(size_t size);
    size_t AddressSpace() const { return memory().size() + upper_.size(); }
    uint8_t ByteAt(size_t address) const;
    void SetByte(size_t address, uint8_t value);

    ScratchpadTraits traits_;
    std::vector<uint8_t> upper_;  // the address space after the data memory
    bool upper_changed_ = false;
    CopyFault copy_fault_;
    std::vector<uint32_t> counters_;

    Step step_ = Step::kIdle;
    uint8_t command_ = 0;
    uint8_t args_[3] = {0, 0, 0};
    int args_count_ = 0;
    size_t read_address_ = 0;
    size_t write_offset_ = 0;
    uint16_t write_crc_ = 0;

    std::array<uint8_t, kScratchpadSize> scratchpad_{};
    uint16_t target_ = 0;  // TA2:TA1
    uint8_t ending_ = 0;   // E/S
};

}  // namespace skeinsim
