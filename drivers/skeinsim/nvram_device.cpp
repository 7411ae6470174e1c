// SPDX-License-Identifier: MIT
#include "nvram_device.h"

namespace skeinsim {

NvramDevice::NvramDevice(const DeviceRecord &record, const FamilyInfo &family)
    : Device(record, family, MemoryLayout{family.MemorySize(), 0xFF, 0, 0xFF}) {
    scratchpad_.fill(0xFF);
}

// Only the step is reset. The scratchpad, target_ and ending_ outlive the selection, because
// writing, reading back and copying are separate commands that may come in separate selections.
void NvramDevice::OnSelected() {
    step_ = Step::kCommand;
    Listen();
}

void NvramDevice::OnByte(uint8_t byte) {
    switch (step_) {
    case Step::kCommand:
        StartCommand(byte);
        return;
    case Step::kAddress:
        args_[args_count_++] = byte;
        if (args_count_ == 2) CommandAddressDone();
        return;
    case Step::kData:
        if (write_offset_ >= kScratchpadSize) {
            // The last offset stays in the low bits. With target 0x001E and three data bytes,
            // offsets 30 and 31 are stored and the third byte only sets the flag, leaving E/S at
            // 0x5F.
            ending_ |= kFlagOverflow;
            return;
        }
        scratchpad_[write_offset_] = byte;
        // Replaces the five offset bits and keeps the flag bits above them.
        ending_ = static_cast<uint8_t>((ending_ & ~kOffsetMask) | write_offset_);
        ++write_offset_;
        return;
    case Step::kAuthorisation:
        args_[args_count_++] = byte;
        if (args_count_ == 3) Copy();
        return;
    default:
        return;
    }
}

void NvramDevice::StartCommand(uint8_t command) {
    command_ = command;
    args_count_ = 0;
    switch (command) {
    case kReadMemory:
    case kWriteScratchpad:
        step_ = Step::kAddress;
        return;
    case kCopyScratchpad:
        step_ = Step::kAuthorisation;
        return;
    case kReadScratchpad: {
        step_ = Step::kDone;
        uint8_t header[3] = {static_cast<uint8_t>(target_ & 0xFF), static_cast<uint8_t>(target_ >> 8), ending_};
        Talk(header, sizeof header);
        // Starts at the target's offset, not at 0: target 0x0045 sends scratchpad bytes 5 to 31.
        // With step_ at kDone, OnSent then releases the line.
        size_t start = target_ & kOffsetMask;
        Talk(scratchpad_.data() + start, kScratchpadSize - start);
        return;
    }
    default:
        step_ = Step::kDone;
        Release();
        return;
    }
}

void NvramDevice::CommandAddressDone() {
    uint16_t address = static_cast<uint16_t>(args_[0] | (args_[1] << 8));
    if (command_ == kReadMemory) {
        step_ = Step::kReadMemory;
        read_address_ = address;
        // Called directly to send the first byte; an address past the end of memory releases the
        // line at once.
        OnSent();
        return;
    }
    // Write scratchpad: a new target clears the flags; E/S starts at the first offset.
    target_ = address;
    write_offset_ = address & kOffsetMask;
    ending_ = static_cast<uint8_t>(write_offset_);
    step_ = Step::kData;
}

// Supplies one byte at a time as the previous one goes out, so a long read needs no buffer, and
// the copy answer repeats until the function ends.
void NvramDevice::OnSent() {
    if (step_ == Step::kReadMemory && read_address_ < memory().size()) {
        Talk(memory()[read_address_++]);
        return;
    }
    if (step_ == Step::kCopyAnswer) {
        Talk(kCopyDone);
        return;
    }
    Release();
}

void NvramDevice::Copy() {
    // The third byte is compared with the whole of ending_, flag bits included.
    bool authorised = args_[0] == (target_ & 0xFF) && args_[1] == (target_ >> 8) && args_[2] == ending_;
    // Clears the offset bits to get the page. With target 0x0045 and E/S 0x0A the page starts at
    // 0x40 and scratchpad offsets 5 to 10 land in memory 0x45 to 0x4A.
    size_t page_start = target_ & ~static_cast<size_t>(kOffsetMask);
    size_t first = target_ & kOffsetMask, last = ending_ & kOffsetMask;
    if (!authorised || first > last || page_start + last >= memory().size()) {
        step_ = Step::kDone;
        Release();
        return;
    }
    for (size_t offset = first; offset <= last; ++offset) memory()[page_start + offset] = scratchpad_[offset];
    // Set after the comparison, so repeating the copy needs the E/S value with this bit in it.
    ending_ |= kFlagAuthorised;
    MarkChanged();
    step_ = Step::kCopyAnswer;
    Talk(kCopyDone);
}

void NvramDevice::OnFunctionEnd(int partial_bits) {
    // Must be tested before step_ is reset below, since only a byte cut short during scratchpad
    // data counts.
    if (step_ == Step::kData && partial_bits > 0) ending_ |= kFlagPartial;
    step_ = Step::kCommand;
}

}  // namespace skeinsim
