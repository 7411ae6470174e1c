// SPDX-License-Identifier: MIT
// Devices of the simulated Skein bus.
//
// A device is a state machine on the wired-AND line. The bus calls, for every event on the line:
//   Reset(speed)    a reset pulse; the device answers presence and restarts its ROM layer,
//   Drive()         before each bit slot: the level the device leaves on the line (false pulls it low),
//   Sample(line)    after each bit slot: the level everyone saw (master's bit AND every device's),
//   Pullup(), ProgramPulse()  power events.
// The ROM layer (read, match, overdrive match, search, alarm search, skip) lives in this base class.
// Once a ROM command selected the device, every further slot goes to the function layer, which a
// memory model implements by overriding the hooks below. Most models work on bytes: the byte engine
// receives bytes from the master (Listen -> OnByte) and sends queued bytes (Talk -> OnSent); a
// model that needs single bits overrides FunctionDrive/FunctionSample instead.
//
// Adding a model: derive from Device, pass the memory layout to the constructor, override the hooks,
// and add one line for its memory type to the table in device_models.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bus_file.h"

namespace skeinsim {

enum class Speed : uint8_t { kNormal = 0, kOverdrive = 1 };

// Memory-type codes of the family table.
enum MemoryType : int {
    kMemNone = 0,
    kMemNvram = 1,
    kMemEprom = 2,
    kMemEpromExt = 3,
    kMemEpromSwitch = 4,
    kMemEepromOtp = 5,
    kMemNvramCounter = 6,
    kMemEeprom = 7,
    kMemTempLogger = 8,
    kMemAdc = 9,
    kMemSha = 10,
};

// ROM command bytes the devices answer.
namespace rom_command {
constexpr uint8_t kReadRom = 0x33;
constexpr uint8_t kMatchRom = 0x55;
constexpr uint8_t kOverdriveMatchRom = 0x69;
constexpr uint8_t kSkipRom = 0xCC;
constexpr uint8_t kOverdriveSkipRom = 0x3C;
constexpr uint8_t kSearchRom = 0xF0;
constexpr uint8_t kAlarmSearchRom = 0xEC;
}  // namespace rom_command

// What the simulator knows about a family (the device side of the family table).
struct FamilyInfo {
    bool listed = false;
    int memory_type = kMemNone;
    int pages = 0;         // data pages (0 without memory)
    int page_length = 0;   // bytes per page
    bool overdrive = false;
    int status_pages = 0;  // 8-byte status pages of EPROM devices
    size_t MemorySize() const { return static_cast<size_t>(pages) * static_cast<size_t>(page_length); }
    size_t StatusSize() const { return static_cast<size_t>(status_pages) * 8; }
};
// Row for a family code (family AND 0x7F); an unlisted family gets a row without memory.
const FamilyInfo &FamilyInfoFor(uint8_t family);

// Memory a model keeps: sizes and the content of a blank device.
struct MemoryLayout {
    size_t memory_size = 0;
    uint8_t memory_blank = 0xFF;
    size_t status_size = 0;
    uint8_t status_blank = 0xFF;
};

// Device-side checksums (CRC8 reflected 0x8C, CRC16 reflected 0xA001, no final inversion).
uint8_t Crc8Byte(uint8_t crc, uint8_t byte);
uint16_t Crc16Byte(uint16_t crc, uint8_t byte);
uint8_t Crc8(const uint8_t *data, size_t length, uint8_t seed = 0);
uint16_t Crc16(const uint8_t *data, size_t length, uint16_t seed = 0);

class Device {
  public:
    Device(const DeviceRecord &record, const FamilyInfo &family, const MemoryLayout &layout);
    virtual ~Device() = default;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    const RomBytes &rom() const { return rom_; }
    const FamilyInfo &family() const { return family_; }
    bool alarm() const { return alarm_; }
    void set_alarm(bool alarm) { alarm_ = alarm; }
    // Empty when the record loaded well; otherwise what is wrong with it (the bus names file and line).
    const std::string &load_error() const { return load_error_; }

    // ---- Wire side, called by the bus ----
    // Whether the device takes part in bit slots at this speed (overdrive devices only at overdrive).
    bool ListensAt(Speed speed) const { return (speed == Speed::kOverdrive) == overdrive_; }
    // A reset pulse at this speed; returns whether the device answers with presence. A reset at
    // normal speed reaches every device and ends overdrive mode; one at overdrive speed reaches only
    // devices in overdrive mode.
    bool Reset(Speed speed);
    // Inline: the bus calls it for every device taking part in every slot.
    bool Drive() {
        switch (rom_state_) {
        case RomState::kReadRom:
            return SendBit(RomBit(rom_bits_));
        case RomState::kSearch:
            if (search_phase_ == 0) return SendBit(RomBit(rom_bits_));
            if (search_phase_ == 1) return SendBit(!RomBit(rom_bits_));
            return true;
        case RomState::kFunction:
            return FunctionDrive();
        default:
            return true;
        }
    }
    void Sample(bool line);
    void Pullup(bool on, uint64_t duration_ns);
    void ProgramPulse();

    bool overdrive() const { return overdrive_; }
    bool selected() const { return rom_state_ == RomState::kFunction; }
    // False once the device dropped out (or missed the reset): it drives nothing until the next reset.
    bool TakesPart() const { return rom_state_ != RomState::kIdle; }
    // Just reset: waiting for the first bit of the ROM command.
    bool AwaitsRomCommand() const { return rom_state_ == RomState::kCommand && rom_bits_ == 0; }
    // The bus received the ROM command's first `bits` bits for this device (8: the whole command).
    void SetRomCommandBits(uint8_t byte, int bits);
    // Just reset at normal speed with nothing of its own that a slot could change (no fault that
    // acts on the wire): its ROM layer may run as one of a group of such devices.
    bool Plain() const {
        return rom_state_ == RomState::kCommand && rom_bits_ == 0 && !overdrive_ && flip_rate_ <= 0 && lost_presence_ == 0;
    }
    // The bus ran a search or match (command) for this device as one of a group, and the device's
    // whole registration number came out: it is selected, as if it had taken every slot itself.
    void SelectedByGroup(uint8_t command);
    // The bus to tell about changes: MarkChanged adds `index` to `list` once until TakeChanged.
    void AttachChangeList(std::vector<size_t> *list, size_t index);

    // ---- Persistence ----
    // Writes the device's state into its bus-file record: rom, alarm, memory and status when present
    // or changed, and the model keys in extra(). Models with keys of their own update extra() and call
    // MarkChanged(); they override this only for state that is not in extra().
    virtual void Store(DeviceRecord *record) const;
    // True once after the persistent state changed (the bus then saves the bus file).
    bool TakeChanged();

  protected:
    // ---- Function layer hooks ----
    // Bit level: the defaults run the byte engine.
    virtual bool FunctionDrive();
    virtual void FunctionSample(bool line);

    // Byte level.
    // The device was just selected; a function command follows. Default: drive nothing (no memory).
    virtual void OnSelected() { Release(); }
    // A byte arrived while listening. The engine keeps listening unless the hook calls Talk/Release.
    virtual void OnByte(uint8_t byte) { (void)byte; }
    // The talk queue ran empty. Default: release the line (the master reads 1s from now on).
    virtual void OnSent() { Release(); }
    // Strong pull-up switched on (duration 0) or off (duration = how long it was on).
    virtual void OnPullup(bool on, uint64_t duration_ns) {
        (void)on;
        (void)duration_ns;
    }
    // A programming pulse arrived while the device was selected.
    virtual void OnProgramPulse() {}
    // A reset ended the function layer; partial_bits = bits received of an unfinished byte (0-7).
    virtual void OnFunctionEnd(int partial_bits) { (void)partial_bits; }

    // ---- Byte engine controls (valid in the function layer) ----
    void Listen();                             // receive bytes from the master
    void Talk(uint8_t byte);                   // queue a byte to send, least significant bit first
    void Talk(const uint8_t *bytes, size_t n);
    void Release();                            // drive nothing and ignore slots
    int PartialBits() const { return rx_bits_; }
    bool talking() const { return engine_ == Engine::kTalk; }

    // ---- State of the device ----
    std::vector<uint8_t> &memory() { return memory_; }
    const std::vector<uint8_t> &memory() const { return memory_; }
    std::vector<uint8_t> &status() { return status_; }
    const std::vector<uint8_t> &status() const { return status_; }
    // Model keys of the bus-file record (counters, fault settings); kept on save.
    nlohmann::json &extra() { return extra_; }
    const nlohmann::json &extra() const { return extra_; }
    // Memory, status or a model key changed; the bus file is saved at the end of the driver call.
    void MarkChanged();
    // Speed of the slot now running (the device's own: overdrive once in overdrive mode).
    Speed speed() const { return overdrive_ ? Speed::kOverdrive : Speed::kNormal; }
    bool pullup_on() const { return pullup_on_; }
    // For constructors: marks the record as unusable.
    void SetLoadError(const std::string &message);
    // Fault injection on a bit the device sends: returns the level, flipped at the configured rate.
    // The byte engine and the ROM layer apply it; bit-level models call it on their own sent bits.
    bool SendBit(bool level) { return flip_rate_ <= 0 ? level : FlipBit(level); }
    // The device's fault settings (the "faults" object of its record).
    const nlohmann::json &faults() const;

  private:
    enum class RomState { kIdle, kCommand, kReadRom, kMatch, kSearch, kFunction };
    enum class Engine { kListen, kTalk, kRelease };

    bool RomBit(int index) const { return (rom_[static_cast<size_t>(index) / 8] >> (index % 8)) & 1; }
    bool FlipBit(bool level);
    void RomCommand(uint8_t command);
    // The refuse_overdrive fault: true when this overdrive command is to be ignored (a count goes down).
    bool RefusesOverdrive();
    void Select();
    void LeaveRomLayer();

    RomBytes rom_{};
    FamilyInfo family_;
    bool alarm_ = false;
    std::vector<uint8_t> memory_;
    std::vector<uint8_t> status_;
    bool memory_present_ = false;  // the record had memory, or it changed since
    bool status_present_ = false;
    nlohmann::json extra_ = nlohmann::json::object();
    std::string load_error_;
    bool changed_ = false;
    std::vector<size_t> *change_list_ = nullptr;
    size_t change_index_ = 0;

    RomState rom_state_ = RomState::kIdle;
    int rom_bits_ = 0;          // bits done in the ROM layer's current step
    uint8_t rom_byte_ = 0;      // ROM command being received
    int search_phase_ = 0;      // 0 id bit, 1 complement, 2 direction
    bool overdrive_ = false;
    bool overdrive_tentative_ = false;  // overdrive match still comparing
    bool pullup_on_ = false;

    // Faults: flipped sent bits at flip_rate_ (deterministic from the seed), presence lost on the
    // first lost_presence_ resets of a session, overdrive commands ignored.
    double flip_rate_ = 0.0;
    uint64_t flip_state_ = 0;
    int64_t lost_presence_ = 0;
    // An overdrive-capable part that ignores the overdrive commands: always, or the next n times.
    bool refuse_overdrive_always_ = false;
    uint64_t refuse_overdrive_ = 0;

    Engine engine_ = Engine::kRelease;
    int rx_bits_ = 0;
    uint8_t rx_byte_ = 0;
    std::deque<uint8_t> tx_;
    int tx_bits_ = 0;
};

}  // namespace skeinsim
