// SPDX-License-Identifier: MIT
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
    // The group: every device that answered the last reset at normal speed and has nothing of its
    // own that a slot could change (Device::Plain) is one state machine here, not a device each.
    // They all receive the same ROM command; in a search or match the devices still taking part
    // are those whose registration number starts with the bits sent so far, one run of the bus in
    // the order of those bits (bit 0 of byte 0 first), found by bisection. Devices that dropped out
    // then cost nothing until the next reset, and a slot costs the same on a bus of any size.
    // Devices that leave the group (another ROM command, selected, overdrive, faults) run on
    // their own until a reset at normal speed finds them plain again.
    enum class GroupState { kIdle, kCommand, kSearch, kMatch };
    void BuildOrder();
    size_t GroupMembers(size_t from, size_t to) const;  // grouped devices among order_[from, to)
    size_t SplitRun() const;  // first position of the run whose current bit is 1
    bool GroupDrive();
    void GroupSample(bool line);
    void Ungroup(size_t position);
    void DissolveGroup(uint8_t command);  // every member takes the command on its own
    void SelectRun();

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

    bool order_stale_ = true;
    std::vector<Device *> order_;      // every device, by registration number bits, bit 0 first
    std::vector<uint64_t> keys_;       // the same bits as one number, bit 0 the most significant
    std::vector<uint8_t> grouped_;     // per position of order_
    std::vector<size_t> outside_;      // positions of devices not grouped, ascending
    std::vector<size_t> position_;     // index into devices_ -> position in order_
    std::vector<size_t> individual_;   // positions of devices not grouped, in no set order
    GroupState group_state_ = GroupState::kIdle;
    uint8_t group_command_ = 0;
    int group_command_bits_ = 0;
    size_t run_from_ = 0, run_to_ = 0, run_split_ = 0;
    int run_bit_ = 0;
    int run_phase_ = 0;  // search: 0 id bit, 1 complement, 2 direction
};

}  // namespace skeinsim
