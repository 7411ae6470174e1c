// SPDX-License-Identifier: MIT
#include "adc_device.h"

#include <vector>

namespace skeinsim {

namespace {

// Power-on register values of pages 1 and 2, per channel.
constexpr uint8_t kControlDefault[2] = {0x08, 0x8C};
constexpr uint8_t kAlarmDefault[2] = {0x00, 0xFF};
constexpr uint8_t kResultDefault = 0x00;

}  // namespace

AdcDevice::AdcDevice(const DeviceRecord &record, const FamilyInfo &family)
    : Device(record, family, MemoryLayout{kMemorySize, 0xFF, 0, 0xFF}) {
    // Bytes the record does not give hold their power-on values.
    size_t given = record.has_memory ? record.memory.size() : 0;
    // A record with 10 bytes leaves addresses 10 to 23 to this loop: 10 gets 0x08, 11 gets 0x8C,
    // 16 gets 0x00 and 17 gets 0xFF. A full record leaves nothing to fill.
    for (size_t address = given; address < kMemorySize; ++address) {
        size_t page = address / kPageSize, pair = address % 2;
        memory()[address] = page == 0 ? kResultDefault : page == 1 ? kControlDefault[pair] : kAlarmDefault[pair];
    }
}

void AdcDevice::OnSelected() {
    step_ = Step::kCommand;
    Listen();
}

void AdcDevice::OnByte(uint8_t byte) {
    switch (step_) {
    case Step::kCommand:
        command_ = byte;
        args_count_ = 0;
        if (byte == kReadMemory || byte == kWriteMemory) {
            step_ = Step::kAddress;
        } else {
            step_ = Step::kIdle;
            Release();
        }
        return;
    case Step::kAddress:
        args_[args_count_++] = byte;
        if (args_count_ == 2) AddressDone();
        return;
    case Step::kWriteData: {
        uint16_t crc;
        if (first_byte_) {
            uint8_t header[3] = {command_, args_[0], args_[1]};
            crc = Crc16(header, sizeof header);
        } else {
            // The address becomes the CRC's starting value and is not fed through it as data.
            crc = static_cast<uint16_t>(address_);
        }
        crc = Crc16Byte(crc, byte);
        // A write to page 0 is answered like the others, but the CRC covers the byte received
        // while the read-back shows the old value, so the master can tell.
        if (address_ >= kPageSize) {
            memory()[address_] = byte;
            MarkChanged();
        }
        first_byte_ = false;
        step_ = Step::kWriteAnswer;
        TalkComplementedCrc(crc);
        Talk(memory()[address_]);
        return;
    }
    default:
        return;
    }
}

// The low address byte comes first: 0x10 0x00 is address 16. Addresses from 24 up end the function
// without an answer.
void AdcDevice::AddressDone() {
    address_ = static_cast<size_t>(args_[0] | (args_[1] << 8));
    if (address_ >= kMemorySize) {
        step_ = Step::kIdle;
        Release();
        return;
    }
    if (command_ == kReadMemory) {
        step_ = Step::kReadMemory;
        TalkPage(true);
        return;
    }
    first_byte_ = true;
    step_ = Step::kWriteData;
}

// Sends from address_ to the end of its page: from address 10, end is 16 and six bytes go out.
// address_ then stands on the next page, which is where OnSent goes on.
void AdcDevice::TalkPage(bool first) {
    size_t end = (address_ / kPageSize + 1) * kPageSize;
    std::vector<uint8_t> out(memory().begin() + static_cast<std::ptrdiff_t>(address_),
                             memory().begin() + static_cast<std::ptrdiff_t>(end));
    uint16_t crc = 0;
    if (first) {
        uint8_t header[3] = {command_, args_[0], args_[1]};
        crc = Crc16(header, sizeof header);
    }
    Talk(out.data(), out.size());
    TalkComplementedCrc(Crc16(out.data(), out.size(), crc));
    address_ = end;
}

// Inverts the CRC and sends its low byte first.
void AdcDevice::TalkComplementedCrc(uint16_t crc) {
    uint16_t sent = static_cast<uint16_t>(~crc);
    uint8_t bytes[2] = {static_cast<uint8_t>(sent & 0xFF), static_cast<uint8_t>(sent >> 8)};
    Talk(bytes, sizeof bytes);
}

// Keeps a function going after each answer: a read goes on with the next page, a write moves up
// one address and listens again. After address 23 either one releases the line.
void AdcDevice::OnSent() {
    if (step_ == Step::kReadMemory && address_ < kMemorySize) {
        TalkPage(false);
        return;
    }
    if (step_ == Step::kWriteAnswer && address_ + 1 < kMemorySize) {
        ++address_;
        step_ = Step::kWriteData;
        Listen();
        return;
    }
    step_ = Step::kIdle;
    Release();
}

// Nothing needs undoing, since each written byte was stored as it arrived.
void AdcDevice::OnFunctionEnd(int partial_bits) {
    (void)partial_bits;
    step_ = Step::kIdle;
}

}  // namespace skeinsim
