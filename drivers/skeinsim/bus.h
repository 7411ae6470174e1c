// The wired-AND line of one simulated port: the devices on it and the bus speed.
#pragma once

#include <memory>
#include <vector>

#include "device.h"

namespace skeinsim {

class Bus {
  public:
    void Clear();
    void Add(std::unique_ptr<Device> device);
    // Empties the bus and hands its devices over (with the ROM command bits they received), so that
    // a reload can put back the devices that did not change.
    std::vector<std::unique_ptr<Device>> TakeDevices();
    const std::vector<std::unique_ptr<Device>> &devices() const { return devices_; }

    Speed speed() const { return speed_; }
    void set_speed(Speed speed) { speed_ = speed; }

    // Reset pulse at the current speed; true when any device answered with presence.
    bool Reset();
    // One bit slot: the master writes master_bit, every device taking part may pull the line low;
    // returns the level sampled.
    bool Slot(bool master_bit);
    // Eight slots, least significant bit first; returns the byte sampled.
    uint8_t Byte(uint8_t byte);
    void Pullup(bool on, uint64_t duration_ns);
    void ProgramPulse();

    // True when some device's persistent state changed since the last call.
    bool TakeChanged();
    // The same, with the indices (into devices()) of the devices that changed, in no set order.
    bool TakeChanged(std::vector<size_t> *indices);

  private:
    void FlushCommandGroup();

    std::vector<std::unique_ptr<Device>> devices_;
    Speed speed_ = Speed::kNormal;
    // Devices that may drive or sample a slot (not idle until the next reset), so that a slot costs
    // only them and not the whole bus.
    std::vector<Device *> active_;
    // Devices that answered the last reset and wait for the ROM command: they all receive the same
    // bits and drive nothing, so the bus takes the byte once for all of them.
    std::vector<Device *> command_group_;
    Speed group_speed_ = Speed::kNormal;
    uint8_t group_byte_ = 0;
    int group_bits_ = 0;
    std::vector<size_t> changed_;
};

}  // namespace skeinsim
