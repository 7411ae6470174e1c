// SPDX-License-Identifier: MIT
#include "eprom_device.h"

#include <algorithm>

namespace skeinsim {

namespace {

// Simulates EPROM parts as a state machine driven by the byte engine. After selection OnByte
// collects a command and a two-byte address, then AddressDone starts a read stream or waits for
// data to program. Reads queue one chunk at a time, and OnSent asks for the next. Programming
// repeats a cycle per byte: receive it, answer with a CRC, wait for the pulse, send back the cell,
// step to the next address. Both paths share address_ and step_, and a reset returns to the
// command step.
constexpr char kBitsPerPulseKey[] = "bits_per_pulse";
constexpr char kPowerLostKey[] = "power_lost_after_pulses";

// The bits of `requested` a pulse clears when it takes at most `limit` of them, lowest first.
uint8_t TakenBits(uint8_t requested, int limit) {
    uint8_t taken = 0;
    // Request 0xB0 with limit 2 takes bits 4 and 5 and returns 0x30; limit 0 takes nothing.
    for (int bit = 0; bit < 8 && limit > 0; ++bit) {
        uint8_t mask = static_cast<uint8_t>(1u << bit);
        if (requested & mask) {
            taken |= mask;
            --limit;
        }
    }
    return taken;
}

}  // namespace

EpromDevice::EpromDevice(const DeviceRecord &record, const FamilyInfo &family, const EpromTraits &traits)
    : Device(record, family, MemoryLayout{family.MemorySize(), 0xFF, family.StatusSize(), 0xFF}), traits_(traits) {
    const nlohmann::json &f = faults();
    // The base class has already reported settings that are not an object, so they are just passed
    // over here.
    if (f.is_object() && f.contains(kBitsPerPulseKey)) {
        const nlohmann::json &value = f[kBitsPerPulseKey];
        if (!value.is_number_unsigned() || value.get<uint64_t>() > static_cast<uint64_t>(kAllBits))
            SetLoadError("\"faults\": \"bits_per_pulse\" must be an integer from 0 to 8");
        else
            bits_per_pulse_ = value.get<int>();
    }
    if (f.is_object() && f.contains(kPowerLostKey)) {
        const nlohmann::json &value = f[kPowerLostKey];
        if (!value.is_number_integer() || value.get<int64_t>() < 0)
            SetLoadError("\"faults\": \"power_lost_after_pulses\" must be a non-negative integer");
        else
            pulses_left_ = value.get<int64_t>();
    }
}

void EpromDevice::OnSelected() {
    step_ = Step::kCommand;
    Listen();
}

void EpromDevice::OnByte(uint8_t byte) {
    switch (step_) {
    case Step::kCommand:
        StartCommand(byte);
        return;
    case Step::kAddress:
        // The address arrives low byte first and is stored behind the command, so header_ can be
        // run through the CRC in the order it was received.
        header_[1 + address_bytes_++] = byte;
        if (address_bytes_ == 2) AddressDone();
        return;
    case Step::kData:
        ProgramByteReceived(byte);
        return;
    default:
        return;
    }
}

void EpromDevice::StartCommand(uint8_t command) {
    header_[0] = command;
    address_bytes_ = 0;
    // The page read with CRC8 exists only on CRC8 parts and the extended read only on CRC16 parts;
    // the other commands work on both. An unknown command silences the device until it is selected
    // again.
    bool known = command == kReadMemory || command == kReadStatus || command == kProgramData ||
                 command == kProgramStatus || (command == kReadPagesCrc8 && !traits_.crc16) ||
                 (command == kExtendedRead && traits_.crc16);
    if (!known) {
        step_ = Step::kDone;
        Release();
        return;
    }
    step_ = Step::kAddress;
}

void EpromDevice::AddressDone() {
    // Bytes 0x34, 0x12 give address 0x1234.
    address_ = static_cast<size_t>(header_[1] | (header_[2] << 8));
    uint8_t command = header_[0];
    // The address is not range-checked on this path; OnProgramPulse does that before it touches a
    // cell.
    if (command == kProgramData || command == kProgramStatus) {
        program_status_ = command == kProgramStatus;
        first_program_byte_ = true;
        step_ = Step::kData;
        return;
    }
    size_t page_length = static_cast<size_t>(family().page_length);
    plan_ = StreamPlan{};
    switch (command) {
    case kReadMemory:
        // One chunk covers the whole memory, so a CRC16 part sends a single CRC at the end and a
        // CRC8 part sends none after the data.
        plan_.chunk = memory().size();
        plan_.chunk_crc = traits_.crc16;
        break;
    case kReadPagesCrc8:
        plan_.chunk = page_length;
        plan_.chunk_crc = true;
        break;
    case kExtendedRead:
        plan_.chunk = page_length;
        plan_.chunk_crc = true;
        plan_.redirection = true;
        break;
    default:  // kReadStatus
        plan_.status = true;
        plan_.chunk = kStatusPageLength;
        plan_.chunk_crc = true;
        break;
    }
    const std::vector<uint8_t> &source = plan_.status ? status() : memory();
    // A start beyond the end gets no answer at all. The zero test also protects the divisions by
    // plan_.chunk in NextChunk.
    if (address_ >= source.size() || plan_.chunk == 0) {
        step_ = Step::kDone;
        Release();
        return;
    }
    step_ = Step::kStream;
    first_chunk_ = true;
    // CRC8 devices prove command and address on their own before the data; CRC16 devices fold them
    // into the first CRC they send.
    if (!traits_.crc16)
        Talk(Crc8(header_, sizeof header_));
    else
        NextChunk();
}

uint8_t EpromDevice::RedirectionByte(size_t page) const {
    // Page 3 with offset 1 reads status byte 4. A page without a status byte reads as 0xFF, the
    // blank value.
    size_t index = traits_.redirection_offset + page;
    return index < status().size() ? status()[index] : 0xFF;
}

void EpromDevice::NextChunk() {
    const std::vector<uint8_t> &source = plan_.status ? status() : memory();
    if (address_ >= source.size()) {
        step_ = Step::kDone;
        Release();
        return;
    }
    // Ends at the next chunk boundary or at the end of the source. With chunk 32 and address 40
    // this is 64, so the first chunk has 24 bytes and later ones 32.
    size_t end = std::min(source.size(), (address_ / plan_.chunk + 1) * plan_.chunk);
    uint16_t seed = first_chunk_ ? Crc16(header_, sizeof header_) : 0;
    if (plan_.redirection) {
        // The redirection byte has a CRC of its own, which takes in the header on the first page.
        // The seed is then cleared so the data CRC covers the data alone.
        uint8_t redirection = RedirectionByte(address_ / plan_.chunk);
        Talk(redirection);
        TalkCrc16(Crc16Byte(seed, redirection));
        seed = 0;
    }
    const uint8_t *bytes = source.data() + address_;
    size_t length = end - address_;
    Talk(bytes, length);
    if (plan_.chunk_crc) {
        if (traits_.crc16)
            TalkCrc16(Crc16(bytes, length, seed));
        else
            Talk(Crc8(bytes, length));
    }
    // Moves on as soon as the bytes are queued, so address_ runs ahead of what the master has
    // read.
    address_ = end;
    first_chunk_ = false;
}

// Sends the inverted CRC, low byte first. A receiver that runs the same CRC16 over the data and
// these two bytes ends at 0xB001.
void EpromDevice::TalkCrc16(uint16_t crc) {
    uint16_t sent = static_cast<uint16_t>(~crc);
    uint8_t bytes[2] = {static_cast<uint8_t>(sent & 0xFF), static_cast<uint8_t>(sent >> 8)};
    Talk(bytes, sizeof bytes);
}

void EpromDevice::ProgramByteReceived(uint8_t byte) {
    program_data_ = byte;
    step_ = Step::kArmed;
    if (traits_.crc16) {
        // Later bytes come without a header, so the CRC starts from the current address instead.
        // That lets the master see that both sides are at the same address; CRC8 parts use just
        // its low byte.
        uint16_t crc = first_program_byte_ ? Crc16(header_, sizeof header_) : static_cast<uint16_t>(address_);
        TalkCrc16(Crc16Byte(crc, byte));
    } else {
        uint8_t crc = first_program_byte_ ? Crc8(header_, sizeof header_) : static_cast<uint8_t>(address_ & 0xFF);
        Talk(Crc8Byte(crc, byte));
    }
}

void EpromDevice::OnProgramPulse() {
    // A pulse during the read-back works on the same address again. With 4 bits per pulse, 0xFF
    // programmed to 0x00 becomes 0xF0 and then 0x00.
    if (step_ != Step::kArmed && step_ != Step::kReadBack) return;
    std::vector<uint8_t> &target = Target();
    if (address_ >= target.size()) {
        step_ = Step::kDone;
        Release();
        return;
    }
    uint8_t &cell = target[address_];
    // Programming can only turn 1 into 0. Cell 0xF0 with data 0x3C requests 0xC0 and ends as 0x30;
    // data bits that are 1 over a stored 0 have no effect.
    uint8_t requested = static_cast<uint8_t>(cell & ~program_data_);
    // At 0 the pulse has no effect. A negative count is not lowered and sets no limit.
    uint8_t cleared = pulses_left_ == 0 ? 0 : TakenBits(requested, bits_per_pulse_);
    if (pulses_left_ > 0) --pulses_left_;
    if (cleared) {
        cell = static_cast<uint8_t>(cell & ~cleared);
        MarkChanged();
    }
    // The master reads the byte now stored to see which bits took.
    step_ = Step::kReadBack;
    // Drops unsent bits of the CRC or of an earlier read-back; otherwise Talk would queue the cell
    // behind them.
    Release();
    Talk(cell);
}

void EpromDevice::OnSent() {
    switch (step_) {
    case Step::kStream:
        NextChunk();
        return;
    case Step::kReadBack:
        // Sequential programming: the next data byte goes to the next address.
        ++address_;
        first_program_byte_ = false;
        if (address_ >= Target().size()) {
            step_ = Step::kDone;
            Release();
            return;
        }
        step_ = Step::kData;
        Listen();
        return;
    default:  // kArmed waits for the pulse with the line released
        Release();
        return;
    }
}

void EpromDevice::OnFunctionEnd(int partial_bits) {
    (void)partial_bits;
    // A byte that was armed but got no pulse is dropped; cells change only in OnProgramPulse.
    step_ = Step::kCommand;
}

// A CRC8 part refuses the extended read, so its redirection offset is not used.
SmallEpromDevice::SmallEpromDevice(const DeviceRecord &record, const FamilyInfo &family)
    : EpromDevice(record, family, EpromTraits{false, 1}) {}

EpromExtDevice::EpromExtDevice(const DeviceRecord &record, const FamilyInfo &family)
    : EpromDevice(record, family, EpromTraits{true, kRedirectionOffset}) {}

EpromSwitchDevice::EpromSwitchDevice(const DeviceRecord &record, const FamilyInfo &family)
    : EpromDevice(record, family, EpromTraits{true, 1}) {}

}  // namespace skeinsim
