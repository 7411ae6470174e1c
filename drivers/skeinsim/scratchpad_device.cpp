// SPDX-License-Identifier: MIT
#include "scratchpad_device.h"

#include <limits>

namespace skeinsim {

namespace {

// Runs the device as a state machine over bytes: selection sets step_ to kCommand, OnByte collects
// the command and its arguments in args_, and OnSent decides what follows a finished reply. The
// target address, the E/S byte and the scratchpad outlive a single function, because write, read
// back and copy arrive as separate commands. Copy moves scratchpad bytes into the data memory or
// upper_ and mirrors counters and upper_ into the record's extra keys. A counter stops at
// kCounterMax.
constexpr uint32_t kCounterMax = std::numeric_limits<uint32_t>::max();
constexpr size_t kCounterBytes = 4;
constexpr size_t kZeroBytes = 4;  // sent after the counter
constexpr char kUpperKey[] = "registers";

// Returns -1 for any other character, which LoadUpper checks before it joins two digits into a
// byte.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The JSON library keeps unsigned and signed integers apart. The sign is tested before the cast,
// as -1 would otherwise turn into the largest 64-bit value.
bool IsCount(const nlohmann::json &value, uint64_t max) {
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= max;
    return value.is_number_integer() && value.get<int64_t>() >= 0 && static_cast<uint64_t>(value.get<int64_t>()) <= max;
}

bool CopyFault::Load(const nlohmann::json &extra, std::string *error) {
    auto faults = extra.find("faults");
    if (faults == extra.end()) return true;
    if (!faults->is_object()) {
        *error = "\"faults\" must be an object";
        return false;
    }
    auto setting = faults->find("copy_fails");
    if (setting == faults->end()) return true;
    // false needs no further handling: remaining_ stays 0, so Take fails no copy.
    if (setting->is_boolean()) {
        always_ = setting->get<bool>();
    } else if (IsCount(*setting, std::numeric_limits<uint64_t>::max())) {
        remaining_ = setting->get<uint64_t>();
    } else {
        *error = "\"faults\": \"copy_fails\" must be true, false or a count";
        return false;
    }
    return true;
}

// With "copy_fails": 2 the first copy fails and stores 1, the second fails and stores 0, and the
// third goes through. With true nothing is written back.
bool CopyFault::Take(nlohmann::json *extra) {
    if (always_) return true;
    if (remaining_ == 0) return false;
    --remaining_;
    (*extra)["faults"]["copy_fails"] = remaining_;
    return true;
}

ScratchpadDevice::ScratchpadDevice(const DeviceRecord &record, const FamilyInfo &family, const ScratchpadTraits &traits)
    : Device(record, family, MemoryLayout{family.MemorySize(), 0xFF, 0, 0xFF}), traits_(traits) {
    scratchpad_.fill(0xFF);
    std::string error;
    if (!copy_fault_.Load(extra(), &error)) SetLoadError(error);
    // The comparison comes first because the sizes are unsigned: an address_space of 0 would wrap
    // in the subtraction.
    if (traits_.address_space > memory().size()) LoadUpper(traits_.address_space - memory().size());
    if (!traits_.counters) return;
    counters_.assign(memory().size() / kPageSize, 0);
    auto stored = extra().find("counters");
    if (stored == extra().end()) return;
    // A shorter array is fine; the pages it leaves out keep the 0 assigned above.
    if (!stored->is_array() || stored->size() > counters_.size()) {
        SetLoadError("\"counters\" must be an array of at most " + std::to_string(counters_.size()) + " numbers");
        return;
    }
    for (size_t page = 0; page < stored->size(); ++page) {
        const nlohmann::json &value = (*stored)[page];
        if (!IsCount(value, kCounterMax)) {
            SetLoadError("\"counters\"[" + std::to_string(page) + "] must be a number from 0 to 4294967295");
            return;
        }
        // IsCount has bounded the value to 32 bits, so the cast loses nothing.
        counters_[page] = static_cast<uint32_t>(value.get<uint64_t>());
    }
}

void ScratchpadDevice::LoadUpper(size_t size) {
    upper_.assign(size, 0xFF);
    auto stored = extra().find(kUpperKey);
    if (stored == extra().end()) return;
    // A value that is not a string becomes "?", whose odd length fails the check below and so
    // gives the same error as bad hex.
    std::string hex = stored->is_string() ? stored->get<std::string>() : std::string("?");
    bool valid = hex.size() % 2 == 0 && hex.size() / 2 <= size;
    for (size_t i = 0; valid && i < hex.size() / 2; ++i) {
        int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        if (valid) upper_[i] = static_cast<uint8_t>(high << 4 | low);
    }
    if (!valid)
        SetLoadError("\"" + std::string(kUpperKey) + "\" must be hex of at most " + std::to_string(size) + " bytes");
}

// Addresses run on from the data memory into upper_. There is no bounds check here: callers keep
// the address below AddressSpace().
uint8_t ScratchpadDevice::ByteAt(size_t address) const {
    return address < memory().size() ? memory()[address] : upper_[address - memory().size()];
}

void ScratchpadDevice::SetByte(size_t address, uint8_t value) {
    if (address < memory().size()) {
        memory()[address] = value;
    } else {
        upper_[address - memory().size()] = value;
        // Tells Copy to write upper_ into the record as hex again.
        upper_changed_ = true;
    }
}

void ScratchpadDevice::OnSelected() {
    step_ = Step::kCommand;
    Listen();
}

void ScratchpadDevice::OnByte(uint8_t byte) {
    switch (step_) {
    case Step::kCommand:
        StartCommand(byte);
        return;
    case Step::kAddress:
        // StartCommand resets args_count_, and the step changes once the last expected byte is in,
        // so args_ never receives more than its three bytes.
        args_[args_count_++] = byte;
        if (args_count_ == 2) AddressDone();
        return;
    case Step::kData:
        // Bytes past offset 31 are dropped and only set the flag; the end offset stays at 31. With
        // crc_after_write this is not reached, because the step becomes kDone at the last byte.
        if (write_offset_ >= kScratchpadSize) {
            ending_ |= kFlagOverflow;
            return;
        }
        scratchpad_[write_offset_] = byte;
        write_crc_ = Crc16Byte(write_crc_, byte);
        // Replaces the five offset bits and keeps the flags. Three bytes written to target 0x0025
        // go to offsets 5, 6 and 7 and leave E at 7.
        ending_ = static_cast<uint8_t>((ending_ & ~kOffsetMask) | write_offset_);
        if (++write_offset_ == kScratchpadSize && traits_.crc_after_write) {
            step_ = Step::kDone;
            TalkComplementedCrc(write_crc_);
        }
        return;
    case Step::kAuthorisation:
        args_[args_count_++] = byte;
        if (args_count_ == 3) Authorise();
        return;
    default:
        return;
    }
}

void ScratchpadDevice::StartCommand(uint8_t command) {
    command_ = command;
    args_count_ = 0;
    if (command == kReadMemory || command == kWriteScratchpad || (traits_.read_with_crc && command == kReadWithCrc)) {
        step_ = Step::kAddress;
    } else if (command == traits_.copy_command) {
        step_ = Step::kAuthorisation;
    } else if (command == kReadScratchpad) {
        // The step is set before the reply is queued, so that OnSent finds kDone afterwards and
        // releases the line.
        step_ = Step::kDone;
        uint8_t header[4] = {command, static_cast<uint8_t>(target_ & 0xFF), static_cast<uint8_t>(target_ >> 8), ending_};
        size_t start = target_ & kOffsetMask;
        // The command byte sits in header only for the CRC; it is not sent back.
        Talk(header + 1, 3);
        // For target 0x0025 the start is 5, so 27 bytes follow.
        Talk(scratchpad_.data() + start, kScratchpadSize - start);
        if (traits_.crc_after_read)
            TalkComplementedCrc(Crc16(scratchpad_.data() + start, kScratchpadSize - start, Crc16(header, sizeof header)));
    } else if (!OnOtherCommand(command)) {
        step_ = Step::kIdle;
        Release();
    }
}

void ScratchpadDevice::AddressDone() {
    // The low byte arrives first: 0x20, 0x01 gives 0x0120.
    uint16_t address = static_cast<uint16_t>(args_[0] | (args_[1] << 8));
    switch (command_) {
    case kReadMemory:
        step_ = Step::kReadMemory;
        read_address_ = address;
        // Called directly to send the first byte, since this step sends one byte per call. An
        // address past the end releases the line at once.
        OnSent();
        return;
    case kReadWithCrc:
        step_ = Step::kReadCrc;
        read_address_ = address;
        TalkCrcPage(true);
        return;
    default: {
        // Write scratchpad: a new target clears the flags; E/S starts at the first offset.
        uint8_t header[3] = {command_, args_[0], args_[1]};
        target_ = address;
        write_offset_ = address & kOffsetMask;
        ending_ = static_cast<uint8_t>(write_offset_);
        // The CRC starts with the command and address, and OnByte extends it with each stored
        // byte.
        write_crc_ = Crc16(header, sizeof header);
        step_ = Step::kData;
        return;
    }
    }
}

void ScratchpadDevice::TalkCrcPage(bool first) {
    if (read_address_ >= AddressSpace()) {
        step_ = Step::kIdle;
        Release();
        return;
    }
    size_t page = read_address_ / kPageSize;
    // A read from 0x45 is in page 2, which ends before 0x60, so the first reply holds 27 bytes.
    // Later pages start at their first byte.
    size_t end = (page + 1) * kPageSize;
    std::vector<uint8_t> out;
    for (size_t address = read_address_; address < end; ++address) out.push_back(ByteAt(address));
    if (traits_.counters) {
        uint32_t count = counter(page);
        for (size_t i = 0; i < kCounterBytes; ++i) out.push_back(static_cast<uint8_t>(count >> (8 * i)));
        out.insert(out.end(), kZeroBytes, 0x00);
    }
    uint16_t crc = 0;
    // Only the first page's CRC covers the command and address; later ones start from 0.
    if (first) {
        uint8_t header[3] = {command_, args_[0], args_[1]};
        crc = Crc16(header, sizeof header);
    }
    Talk(out.data(), out.size());
    TalkComplementedCrc(Crc16(out.data(), out.size(), crc));
    read_address_ = end;
}

void ScratchpadDevice::TalkComplementedCrc(uint16_t crc) {
    // A CRC of 0x1234 is complemented to 0xEDCB and sent as 0xCB, 0xED.
    uint16_t sent = static_cast<uint16_t>(~crc);
    uint8_t bytes[2] = {static_cast<uint8_t>(sent & 0xFF), static_cast<uint8_t>(sent >> 8)};
    Talk(bytes, sizeof bytes);
}

void ScratchpadDevice::OnSent() {
    switch (step_) {
    case Step::kReadMemory:
        if (read_address_ < AddressSpace()) {
            Talk(ByteAt(read_address_++));
            return;
        }
        break;
    case Step::kReadCrc:
        if (traits_.crc_read_continues) {
            TalkCrcPage(false);
        } else {
            AnswerDone();
        }
        return;
    case Step::kDoneAnswer:
        Talk(kDonePattern);
        return;
    default:
        break;
    }
    // A finished reply in step kDone also ends here, as does a memory read that has reached the
    // end.
    step_ = Step::kIdle;
    Release();
}

void ScratchpadDevice::AnswerDone() {
    step_ = Step::kDoneAnswer;
    Talk(kDonePattern);
}

void ScratchpadDevice::Authorise() {
    size_t page_start = target_ & ~static_cast<size_t>(kOffsetMask);
    size_t first = target_ & kOffsetMask, last = ending_ & kOffsetMask;
    // The address test keeps SetByte inside the data memory and upper_ during the copy.
    bool authorised = args_[0] == (target_ & 0xFF) && args_[1] == (target_ >> 8) && args_[2] == ending_ &&
                      first <= last && page_start + last < AddressSpace();
    // Idle with the line released is the result of a refused or failed copy. It must be set first,
    // because the power wait and Copy each set a step of their own.
    step_ = Step::kIdle;
    Release();
    if (!authorised) return;
    // Asked only after authorisation, so a refused copy does not use up a counted fault.
    if (copy_fault_.Take(&extra())) {
        MarkChanged();  // a counted fault was used up
        return;
    }
    if (traits_.copy_needs_pullup) {
        step_ = Step::kWaitPower;
        return;
    }
    Copy();
}

void ScratchpadDevice::Copy() {
    size_t page_start = target_ & ~static_cast<size_t>(kOffsetMask);
    size_t first = target_ & kOffsetMask, last = ending_ & kOffsetMask;
    // A scratchpad offset is also the offset in the page: target 0x0045 with E = 7 copies offsets
    // 5 to 7 to 0x45 to 0x47.
    for (size_t offset = first; offset <= last; ++offset) SetByte(page_start + offset, scratchpad_[offset]);
    if (upper_changed_) {
        static const char kDigits[] = "0123456789ABCDEF";
        std::string hex;
        for (uint8_t b : upper_) {
            hex.push_back(kDigits[b >> 4]);
            hex.push_back(kDigits[b & 0x0F]);
        }
        extra()[kUpperKey] = hex;
        upper_changed_ = false;
    }
    // This changes the E/S byte, so repeating the copy with the earlier value no longer matches in
    // Authorise.
    ending_ |= kFlagAuthorised;
    if (traits_.counters) {
        uint32_t &count = counters_[page_start / kPageSize];
        // The counter stays at its maximum instead of wrapping to 0.
        if (count < kCounterMax) ++count;
        extra()["counters"] = counters_;
    }
    MarkChanged();
    AnswerDone();
}

void ScratchpadDevice::OnPullup(bool on, uint64_t duration_ns) {
    (void)duration_ns;
    // A pull-up outside the power wait has no effect on the engine.
    if (on && step_ == Step::kWaitPower) Copy();
}

void ScratchpadDevice::FunctionSample(bool line) {
    // A slot before the strong pull-up: the copy had no power and does not happen.
    if (step_ == Step::kWaitPower) step_ = Step::kIdle;
    Device::FunctionSample(line);
}

void ScratchpadDevice::OnFunctionEnd(int partial_bits) {
    // Only the flag and the step change; target, end offset and scratchpad remain for the next
    // command.
    if (step_ == Step::kData && partial_bits > 0) ending_ |= kFlagPartial;
    step_ = Step::kIdle;
}

}  // namespace skeinsim
