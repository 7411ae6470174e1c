// SPDX-License-Identifier: MIT
#include "otp_eeprom_device.h"

namespace skeinsim {

namespace {

// Masking with size minus one wraps an offset only because both sizes are powers of two: 31 + 1
// becomes 0 here, and 7 + 1 becomes 0 for the register.
constexpr size_t kScratchpadMask = OtpEepromDevice::kMemorySize - 1;
constexpr size_t kRegisterMask = OtpEepromDevice::kRegisterSize - 1;
constexpr char kRegisterKey[] = "otp";
constexpr char kLockedKey[] = "otp_locked";

}  // namespace

// The blank 0xFF values are set first, so a record without the register keys gives a blank,
// unlocked device. Bad values are reported through SetLoadError and construction carries on.
OtpEepromDevice::OtpEepromDevice(const DeviceRecord &record, const FamilyInfo &family)
    : Device(record, family, MemoryLayout{kMemorySize, 0xFF, 0, 0xFF}) {
    scratchpad_.fill(0xFF);
    register_.fill(0xFF);
    register_scratchpad_.fill(0xFF);
    std::string error;
    if (!copy_fault_.Load(extra(), &error)) SetLoadError(error);
    auto stored = extra().find(kRegisterKey);
    if (stored != extra().end()) {
        RomBytes bytes{};
        // The type test must come first: get<std::string>() throws on a JSON value that is not a
        // string.
        if (!stored->is_string() || !RomFromHex(stored->get<std::string>(), &bytes))
            SetLoadError("\"otp\" must be 16 hex digits");
        std::copy(bytes.begin(), bytes.end(), register_.begin());
    }
    auto locked = extra().find(kLockedKey);
    if (locked != extra().end()) {
        if (!locked->is_boolean()) SetLoadError("\"otp_locked\" must be true or false");
        else locked_ = locked->get<bool>();
    }
}

// Both scratchpads and the lock keep their state, so data written in one selection can be copied
// in a later one.
void OtpEepromDevice::OnSelected() {
    step_ = Step::kCommand;
    Listen();
}

void OtpEepromDevice::OnByte(uint8_t byte) {
    switch (step_) {
    case Step::kCommand:
        StartCommand(byte);
        return;
    case Step::kArgument:
        ArgumentDone(byte);
        return;
    case Step::kData:
        scratchpad_[offset_] = byte;
        offset_ = (offset_ + 1) & kScratchpadMask;
        return;
    case Step::kRegisterData:
        register_scratchpad_[offset_] = byte;
        offset_ = (offset_ + 1) & kRegisterMask;
        return;
    default:
        return;
    }
}

// Every known command takes exactly one more byte; command_ remembers which one, so that
// ArgumentDone can read that byte as an address or a key.
void OtpEepromDevice::StartCommand(uint8_t command) {
    command_ = command;
    switch (command) {
    case kReadMemory:
    case kWriteScratchpad:
    case kReadScratchpad:
    case kCopyScratchpad:
    case kWriteRegister:
    case kReadRegister:
    case kReadStatus:
    case kCopyAndLock:
        step_ = Step::kArgument;
        return;
    default:
        step_ = Step::kIdle;
        Release();
        return;
    }
}

void OtpEepromDevice::ArgumentDone(uint8_t argument) {
    // Idle is the default outcome. Commands that go on set their own step and return; those that
    // break fall through to the Release at the end.
    step_ = Step::kIdle;
    switch (command_) {
    case kReadMemory:
        step_ = Step::kReadMemory;
        offset_ = argument & kScratchpadMask;
        // Starts the stream by hand; afterwards OnSent continues it byte by byte.
        OnSent();
        return;
    case kWriteScratchpad:
        step_ = Step::kData;
        offset_ = argument & kScratchpadMask;
        return;
    case kReadScratchpad:
        step_ = Step::kReadScratchpad;
        offset_ = argument & kScratchpadMask;
        OnSent();
        return;
    case kWriteRegister:
        if (locked_) break;
        step_ = Step::kRegisterData;
        offset_ = argument & kRegisterMask;
        return;
    case kReadRegister:
        step_ = Step::kReadRegister;
        offset_ = argument & kRegisterMask;
        OnSent();
        return;
    case kReadStatus:
        if (argument != kStatusKey) break;
        // A single byte: step_ is already idle, so the next OnSent releases the line.
        Talk(locked_ ? kStatusLocked : kStatusUnlocked);
        return;
    case kCopyScratchpad:
    case kCopyAndLock:
        // The lock blocks only the register copy; the memory copy still works on a locked device.
        if (argument != kCopyKey || (command_ == kCopyAndLock && locked_)) break;
        // Asked only after the key and lock checks, so a refused command doesn't use up a counted
        // fault.
        if (copy_fault_.Take(&extra())) {
            MarkChanged();  // a counted fault was used up
            break;
        }
        // Nothing is copied yet. The line is released and the copy waits for OnPullup; a slot or
        // the end of the function drops it.
        step_ = Step::kWaitPower;
        break;
    default:
        break;
    }
    Release();
}

void OtpEepromDevice::OnSent() {
    switch (step_) {
    case Step::kReadMemory:
        // Memory reads stop at the end instead of wrapping: from 0x1E, bytes 30 and 31 are sent
        // and then the line is released.
        if (offset_ < memory().size()) {
            Talk(memory()[offset_++]);
            return;
        }
        break;
    case Step::kReadScratchpad:
        Talk(scratchpad_[offset_]);
        offset_ = (offset_ + 1) & kScratchpadMask;
        return;
    case Step::kReadRegister:
        // Until the lock is set the master reads back the register's scratchpad, which lets it
        // check the data before the irreversible copy.
        Talk(locked_ ? register_[offset_] : register_scratchpad_[offset_]);
        offset_ = (offset_ + 1) & kRegisterMask;
        return;
    default:
        break;
    }
    step_ = Step::kIdle;
    Release();
}

// command_ still tells the two copies apart, because only they lead to kWaitPower. Leaving that
// step first means a second pull-up copies nothing.
void OtpEepromDevice::Powered() {
    step_ = Step::kIdle;
    if (command_ == kCopyScratchpad) {
        std::copy(scratchpad_.begin(), scratchpad_.end(), memory().begin());
    } else {
        register_ = register_scratchpad_;
        // Must be set before StoreRegister, which writes the flag into the record along with the
        // register bytes.
        locked_ = true;
        StoreRegister();
    }
    MarkChanged();
}

// Writes the same keys the constructor reads, so the lock survives a reload. It only updates the
// record; the caller has to call MarkChanged.
void OtpEepromDevice::StoreRegister() {
    RomBytes bytes{};
    std::copy(register_.begin(), register_.end(), bytes.begin());
    extra()[kRegisterKey] = RomToHex(bytes);
    extra()[kLockedKey] = locked_;
}

void OtpEepromDevice::OnPullup(bool on, uint64_t duration_ns) {
    (void)duration_ns;
    // Only switching the pull-up on matters; its duration is ignored and the copy completes at
    // once.
    if (on && step_ == Step::kWaitPower) Powered();
}

void OtpEepromDevice::FunctionSample(bool line) {
    // A slot before the strong pull-up: the copy had no power and does not happen.
    if (step_ == Step::kWaitPower) step_ = Step::kIdle;
    // The base class still has to handle the slot, whether or not a copy was cancelled.
    Device::FunctionSample(line);
}

void OtpEepromDevice::OnFunctionEnd(int partial_bits) {
    (void)partial_bits;
    // Idle rather than kCommand, so bytes are ignored until OnSelected runs again.
    step_ = Step::kIdle;
}

}  // namespace skeinsim
