// SPDX-License-Identifier: MIT
#include "device.h"

#include <cstdint>

namespace skeinsim {

namespace {

// Runs the part of a simulated device that does not depend on its memory model. The constructor
// loads a record and its fault settings; Reset, Sample and RomCommand then move rom_state_ from
// command to selection, and Select hands the later slots to the function layer. There the byte
// engine gathers bits for OnByte, or sends the tx_ queue and calls OnSent. Driving reads the
// current bit position and Sample advances it, so the bus has to drive before it samples in each
// slot. MarkChanged, TakeChanged and Store carry changed state back to the record.
constexpr int kRomBits = 64;
constexpr char kFaultsKey[] = "faults";
constexpr char kFlipRateKey[] = "flip_rate";
constexpr char kFlipSeedKey[] = "flip_seed";
constexpr char kLostPresenceKey[] = "lost_presence";
// lost_presence true: the device misses every reset (a contact that is gone).
constexpr int64_t kAlwaysLost = INT64_MAX;
constexpr char kRefuseOverdriveKey[] = "refuse_overdrive";

}  // namespace

// Bits enter least significant first, so the register shifts right. From crc 0, byte 0x01 goes
// through 0x8C, 0x46, 0x23, 0x9D, 0xC2, 0x61 and 0xBC to 0x5E.
uint8_t Crc8Byte(uint8_t crc, uint8_t byte) {
    crc ^= byte;
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
    return crc;
}

// Same scheme as Crc8Byte with a 16-bit register: from crc 0, byte 0x01 gives 0xC0C1.
uint16_t Crc16Byte(uint16_t crc, uint8_t byte) {
    crc ^= byte;
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    return crc;
}

// An earlier result passed as seed continues the checksum over a further piece of data; length 0
// returns the seed unchanged.
uint8_t Crc8(const uint8_t *data, size_t length, uint8_t seed) {
    for (size_t i = 0; i < length; ++i) seed = Crc8Byte(seed, data[i]);
    return seed;
}

uint16_t Crc16(const uint8_t *data, size_t length, uint16_t seed) {
    for (size_t i = 0; i < length; ++i) seed = Crc16Byte(seed, data[i]);
    return seed;
}

// A bad record does not stop construction. The problem is noted with SetLoadError and loading goes
// on, so the creator has to check load_error() before using the device.
Device::Device(const DeviceRecord &record, const FamilyInfo &family, const MemoryLayout &layout)
    : rom_(record.rom), family_(family), alarm_(record.alarm), extra_(record.extra) {
    // The key lookups in faults() and in RefusesOverdrive need an object here.
    if (!extra_.is_object()) extra_ = nlohmann::json::object();
    memory_.assign(layout.memory_size, layout.memory_blank);
    status_.assign(layout.status_size, layout.status_blank);
    // A shorter content is the start of the memory, the rest blank; a longer one would be lost on save.
    if (record.has_memory) {
        if (record.memory.size() > layout.memory_size) {
            SetLoadError("memory has " + std::to_string(record.memory.size()) + " bytes, the device holds " +
                         std::to_string(layout.memory_size));
        } else {
            std::copy(record.memory.begin(), record.memory.end(), memory_.begin());
            memory_present_ = true;
        }
    }
    // This reference may point into extra_, so extra_ must stay unmodified while the settings are
    // read.
    const nlohmann::json &f = faults();
    if (!f.is_object()) {
        SetLoadError("\"faults\" is not an object");
    } else {
        if (f.contains(kFlipRateKey)) {
            if (!f[kFlipRateKey].is_number() || f[kFlipRateKey].get<double>() < 0 || f[kFlipRateKey].get<double>() > 1)
                SetLoadError("\"faults\": \"flip_rate\" must be a number from 0 to 1");
            else
                flip_rate_ = f[kFlipRateKey].get<double>();
        }
        if (f.contains(kFlipSeedKey)) {
            if (!f[kFlipSeedKey].is_number_unsigned())
                SetLoadError("\"faults\": \"flip_seed\" must be a non-negative integer");
            else
                flip_state_ = f[kFlipSeedKey].get<uint64_t>();
        }
        if (f.contains(kLostPresenceKey)) {
            const nlohmann::json &value = f[kLostPresenceKey];
            // A boolean is tested before the number: true becomes the marker that Reset does not
            // count down, false means no lost resets.
            if (value.is_boolean())
                lost_presence_ = value.get<bool>() ? kAlwaysLost : 0;
            else if (!value.is_number_unsigned())
                SetLoadError("\"faults\": \"lost_presence\" must be true, false or a non-negative integer");
            else
                lost_presence_ = value.get<int64_t>();
        }
        if (f.contains(kRefuseOverdriveKey)) {
            const nlohmann::json &v = f[kRefuseOverdriveKey];
            if (v.is_boolean())
                refuse_overdrive_always_ = v.get<bool>();
            else if (v.is_number_unsigned())
                refuse_overdrive_ = v.get<uint64_t>();
            else
                SetLoadError("\"faults\": \"refuse_overdrive\" must be true, false or a count");
        }
    }
    // xorshift needs a non-zero state; mix the seed so small seeds differ well.
    flip_state_ = (flip_state_ + 1) * 0x9E3779B97F4A7C15ull;
    // Status follows the memory's rule: a shorter content fills the start and the rest keeps the
    // blank value.
    if (record.has_status) {
        if (record.status.size() > layout.status_size) {
            SetLoadError("status has " + std::to_string(record.status.size()) + " bytes, the device holds " +
                         std::to_string(layout.status_size));
        } else {
            std::copy(record.status.begin(), record.status.end(), status_.begin());
            status_present_ = true;
        }
    }
}

// The first problem found is kept; later ones would often be a consequence of it.
void Device::SetLoadError(const std::string &message) {
    if (load_error_.empty()) load_error_ = message;
}

void Device::MarkChanged() {
    // The index goes on the list only on the step from unchanged to changed, so repeated writes
    // within one call add one entry.
    if (!changed_ && change_list_) change_list_->push_back(change_index_);
    changed_ = true;
    // Once something changed, the whole memory is saved, even if the record came without one and
    // only another key changed.
    memory_present_ = memory_present_ || !memory_.empty();
    status_present_ = status_present_ || !status_.empty();
}

// Returns a shared empty object when the key is absent, so callers can search the result without a
// null check. The value may still be something other than an object.
const nlohmann::json &Device::faults() const {
    static const nlohmann::json none = nlohmann::json::object();
    auto it = extra_.find(kFaultsKey);
    return it == extra_.end() ? none : *it;
}

// Each call advances the generator, so the sequence of flips depends on how many bits were sent
// before.
bool Device::FlipBit(bool level) {
    flip_state_ ^= flip_state_ << 13;
    flip_state_ ^= flip_state_ >> 7;
    flip_state_ ^= flip_state_ << 17;
    // The top 53 bits fit a double exactly and give a draw from 0 up to but not including 1. At
    // rate 1 every bit flips; at rate 0.25 a draw of 0.2 flips and 0.3 does not.
    double draw = static_cast<double>(flip_state_ >> 11) / static_cast<double>(uint64_t{1} << 53);
    return draw < flip_rate_ ? !level : level;
}

void Device::AttachChangeList(std::vector<size_t> *list, size_t index) {
    change_list_ = list;
    change_index_ = index;
    // A change made before the list was attached is reported now, since MarkChanged will not
    // report it again while changed_ is set.
    if (changed_ && list) list->push_back(index);
}

// With fewer than 8 bits the device stays in the command state and Sample adds the rest from
// position `bits` on. At 8 the command runs at once.
void Device::SetRomCommandBits(uint8_t byte, int bits) {
    rom_byte_ = byte;
    rom_bits_ = bits;
    if (bits == 8) RomCommand(byte);
}

// Clearing the flag lets the next MarkChanged add the index again; entries already on the list are
// left to its owner.
bool Device::TakeChanged() {
    bool changed = changed_;
    changed_ = false;
    return changed;
}

void Device::Store(DeviceRecord *record) const {
    record->rom = rom_;
    record->alarm = alarm_;
    record->has_memory = memory_present_;
    // A record that had no memory and saw no change stays without one instead of gaining a block
    // of blank bytes.
    record->memory = memory_present_ ? memory_ : std::vector<uint8_t>();
    record->has_status = status_present_;
    record->status = status_present_ ? status_ : std::vector<uint8_t>();
    record->extra = extra_;
}


// Order matters: overdrive mode is settled first, then a lost presence is counted, and only a
// reset the device noticed restarts the ROM layer. A reset it cannot hear changes nothing, not
// even the lost_presence_ count.
bool Device::Reset(Speed speed) {
    if (speed == Speed::kNormal) {
        overdrive_ = false;
    } else if (!overdrive_) {
        return false;  // too short to be a reset for a device at normal speed
    }
    if (lost_presence_ > 0) {
        // The device misses this reset altogether and stays out of the following traffic.
        if (lost_presence_ != kAlwaysLost) --lost_presence_;
        // The function layer still ends here, so a model does not carry a half-finished command
        // past the missed reset.
        LeaveRomLayer();
        rom_state_ = RomState::kIdle;
        return false;
    }
    overdrive_tentative_ = false;
    LeaveRomLayer();
    rom_state_ = RomState::kCommand;
    rom_bits_ = 0;
    rom_byte_ = 0;
    return true;
}

// The caller sets the next rom_state_. The hook runs before the engine is cleared, so a model can
// still see whether it was talking and how many bits of a byte had arrived.
void Device::LeaveRomLayer() {
    if (rom_state_ == RomState::kFunction) OnFunctionEnd(rx_bits_);
    engine_ = Engine::kRelease;
    rx_bits_ = 0;
    rx_byte_ = 0;
    tx_.clear();
    tx_bits_ = 0;
}

void Device::Sample(bool line) {
    switch (rom_state_) {
    case RomState::kIdle:
        return;
    case RomState::kCommand:
        // Only 1 bits are merged in, which is why Reset has to clear rom_byte_. Bits
        // 0,0,1,1,0,0,1,1 in order of arrival make 0xCC.
        if (line) rom_byte_ |= static_cast<uint8_t>(1u << rom_bits_);
        if (++rom_bits_ == 8) RomCommand(rom_byte_);
        return;
    case RomState::kReadRom:
        // Read ROM selects the (single) device like a match: a function command may follow.
        if (++rom_bits_ == kRomBits) Select();
        return;
    case RomState::kMatch:
        // The first differing bit drops the device until the next reset. If this was an overdrive
        // match, it also falls back to normal speed, because another device was meant.
        if (line != RomBit(rom_bits_)) {
            if (overdrive_tentative_) overdrive_ = false;
            overdrive_tentative_ = false;
            rom_state_ = RomState::kIdle;
            return;
        }
        if (++rom_bits_ == kRomBits) {
            overdrive_tentative_ = false;
            Select();
        }
        return;
    case RomState::kSearch:
        // Each registration bit takes three slots: the bit, its complement, then the master's
        // direction. Drive sends in the first two, and only the third is compared here.
        if (search_phase_ < 2) {
            ++search_phase_;
            return;
        }
        if (line != RomBit(rom_bits_)) {
            rom_state_ = RomState::kIdle;
            return;
        }
        search_phase_ = 0;
        if (++rom_bits_ == kRomBits) Select();
        return;
    case RomState::kFunction:
        FunctionSample(line);
        return;
    }
}

// Starts a new step at bit 0. A command that is unknown or refused leaves the switch by break and
// makes the device idle until a reset.
void Device::RomCommand(uint8_t command) {
    rom_bits_ = 0;
    search_phase_ = 0;
    switch (command) {
    case rom_command::kReadRom:
        rom_state_ = RomState::kReadRom;
        return;
    case rom_command::kMatchRom:
        rom_state_ = RomState::kMatch;
        return;
    case rom_command::kOverdriveMatchRom:
        // The family test comes first, so a part without overdrive does not use up a refusal
        // count.
        if (!family_.overdrive || RefusesOverdrive()) break;
        // The registration number follows at overdrive speed; only a match keeps the device there.
        overdrive_ = true;
        overdrive_tentative_ = true;
        rom_state_ = RomState::kMatch;
        return;
    case rom_command::kSkipRom:
        Select();
        return;
    case rom_command::kOverdriveSkipRom:
        if (!family_.overdrive || RefusesOverdrive()) break;
        overdrive_ = true;
        Select();
        return;
    case rom_command::kSearchRom:
        rom_state_ = RomState::kSearch;
        return;
    case rom_command::kAlarmSearchRom:
        // A device without an alarm drops out, so the search finds only alarming ones.
        if (!alarm_) break;
        rom_state_ = RomState::kSearch;
        return;
    default:
        break;
    }
    rom_state_ = RomState::kIdle;
}

bool Device::RefusesOverdrive() {
    if (refuse_overdrive_always_) return true;
    if (refuse_overdrive_ == 0) return false;
    --refuse_overdrive_;
    // The lowered count is written back to the record's settings, so it survives a save: 2 allows
    // two refusals, then 0 lets overdrive work.
    extra_[kFaultsKey][kRefuseOverdriveKey] = refuse_overdrive_;
    MarkChanged();
    return true;
}

// Replays the start and the end of the sequence and skips the slots between. It relies on Plain()
// having held: a pending lost presence would be counted by this Reset.
void Device::SelectedByGroup(uint8_t command) {
    Reset(Speed::kNormal);
    RomCommand(command);
    rom_bits_ = kRomBits;
    search_phase_ = 0;
    overdrive_tentative_ = false;
    Select();
}

void Device::Select() {
    rom_state_ = RomState::kFunction;
    engine_ = Engine::kRelease;
    rx_bits_ = 0;
    rx_byte_ = 0;
    tx_.clear();
    tx_bits_ = 0;
    // The hook comes last because it usually calls Listen or Talk, whose settings the clearing
    // above would undo.
    OnSelected();
}

void Device::Pullup(bool on, uint64_t duration_ns) {
    // The level is recorded even for an unselected device; only a selected one is told about it.
    pullup_on_ = on;
    if (rom_state_ == RomState::kFunction) OnPullup(on, duration_ns);
}

void Device::ProgramPulse() {
    if (rom_state_ == RomState::kFunction) OnProgramPulse();
}

// ---- Byte engine ----

void Device::Listen() {
    engine_ = Engine::kListen;
    rx_bits_ = 0;
    rx_byte_ = 0;
    tx_.clear();
    tx_bits_ = 0;
}

void Device::Talk(uint8_t byte) { Talk(&byte, 1); }

void Device::Talk(const uint8_t *bytes, size_t n) {
    // While already talking, new bytes join the queue and the byte on the wire keeps its bit
    // position. Coming from another state, leftovers are dropped first.
    if (engine_ != Engine::kTalk) {
        tx_.clear();
        tx_bits_ = 0;
        rx_bits_ = 0;
        rx_byte_ = 0;
    }
    engine_ = Engine::kTalk;
    tx_.insert(tx_.end(), bytes, bytes + n);
    // Queuing zero bytes with nothing pending reports completion at once, since no slot would ever
    // do so.
    if (tx_.empty()) OnSent();
}

void Device::Release() {
    engine_ = Engine::kRelease;
    tx_.clear();
    tx_bits_ = 0;
    rx_bits_ = 0;
    rx_byte_ = 0;
}

bool Device::FunctionDrive() {
    // Leaving the line high lets other devices and the master decide the level.
    if (engine_ != Engine::kTalk || tx_.empty()) return true;
    // 0x0A leaves as 0,1,0,1,0,0,0,0. The position moves on in FunctionSample, not here.
    return SendBit((tx_.front() >> tx_bits_) & 1);
}

void Device::FunctionSample(bool line) {
    switch (engine_) {
    case Engine::kRelease:
        return;
    case Engine::kListen:
        if (line) rx_byte_ |= static_cast<uint8_t>(1u << rx_bits_);
        if (++rx_bits_ == 8) {
            // The byte is copied and the receiver cleared before the hook, which may itself switch
            // the engine to Talk or Release.
            uint8_t byte = rx_byte_;
            rx_bits_ = 0;
            rx_byte_ = 0;
            OnByte(byte);
        }
        return;
    case Engine::kTalk:
        if (tx_.empty()) return;
        // The sampled level is ignored while sending, so a collision does not stop the byte.
        // OnSent runs in the slot of the last bit, and bytes it queues follow without a gap.
        if (++tx_bits_ == 8) {
            tx_bits_ = 0;
            tx_.pop_front();
            if (tx_.empty()) OnSent();
        }
        return;
    }
}

}  // namespace skeinsim
