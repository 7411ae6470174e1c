#include "bus.h"

#include <algorithm>

namespace skeinsim {

void Bus::Clear() {
    devices_.clear();
    active_.clear();
    command_group_.clear();
    changed_.clear();
}

std::vector<std::unique_ptr<Device>> Bus::TakeDevices() {
    FlushCommandGroup();
    std::vector<std::unique_ptr<Device>> devices = std::move(devices_);
    Clear();
    return devices;
}

void Bus::Add(std::unique_ptr<Device> device) {
    device->AttachChangeList(&changed_, devices_.size());
    devices_.push_back(std::move(device));
}

void Bus::FlushCommandGroup() {
    // Back to each device's own state, for devices this reset does not reach.
    for (Device *device : command_group_) {
        device->SetRomCommandBits(group_byte_, group_bits_);
        active_.push_back(device);
    }
    command_group_.clear();
}

bool Bus::Reset() {
    FlushCommandGroup();
    active_.clear();
    group_speed_ = speed_;
    group_byte_ = 0;
    group_bits_ = 0;
    bool presence = false;
    for (const auto &device : devices_) {
        presence = device->Reset(speed_) || presence;
        // A device this reset does not reach (normal speed under an overdrive reset) keeps its state.
        if (device->AwaitsRomCommand() && device->ListensAt(speed_))
            command_group_.push_back(device.get());
        else if (device->TakesPart())
            active_.push_back(device.get());
    }
    return presence;
}

bool Bus::Slot(bool master_bit) {
    // Every device decides its level before anyone samples: the line is the AND of all of them.
    bool line = master_bit;
    for (Device *device : active_)
        if (device->ListensAt(speed_)) line = device->Drive() && line;
    bool dropped = false;
    for (Device *device : active_) {
        if (!device->ListensAt(speed_)) continue;
        device->Sample(line);
        dropped = dropped || !device->TakesPart();
    }
    if (dropped)
        active_.erase(std::remove_if(active_.begin(), active_.end(), [](Device *d) { return !d->TakesPart(); }),
                      active_.end());
    if (!command_group_.empty() && speed_ == group_speed_) {
        if (line) group_byte_ |= static_cast<uint8_t>(1u << group_bits_);
        if (++group_bits_ == 8) {
            for (Device *device : command_group_) {
                device->SetRomCommandBits(group_byte_, group_bits_);
                if (device->TakesPart()) active_.push_back(device);
            }
            command_group_.clear();
        }
    }
    return line;
}

uint8_t Bus::Byte(uint8_t byte) {
    uint8_t read = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (Slot((byte >> bit) & 1)) read |= static_cast<uint8_t>(1u << bit);
    return read;
}

void Bus::Pullup(bool on, uint64_t duration_ns) {
    // Every device sees the pull-up state, also those not taking part.
    for (const auto &device : devices_) device->Pullup(on, duration_ns);
}

void Bus::ProgramPulse() {
    for (Device *device : active_)
        if (device->ListensAt(speed_)) device->ProgramPulse();
}

bool Bus::TakeChanged() {
    std::vector<size_t> indices;
    return TakeChanged(&indices);
}

bool Bus::TakeChanged(std::vector<size_t> *indices) {
    indices->clear();
    for (size_t i : changed_)
        if (devices_[i]->TakeChanged()) indices->push_back(i);
    changed_.clear();
    return !indices->empty();
}

}  // namespace skeinsim
