// The wired-AND line of one simulated port: the devices on it and the bus speed.
#pragma once

#include <memory>
#include <vector>

#include "device.h"

namespace skeinsim {

class Bus {
  public:
    void Clear() { devices_.clear(); }
    void Add(std::unique_ptr<Device> device) { devices_.push_back(std::move(device)); }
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

  private:
    std::vector<std::unique_ptr<Device>> devices_;
    Speed speed_ = Speed::kNormal;
};

}  // namespace skeinsim
