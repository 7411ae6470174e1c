#include "bus.h"

namespace skeinsim {

bool Bus::Reset() {
    bool presence = false;
    for (const auto &device : devices_) presence = device->Reset(speed_) || presence;
    return presence;
}

bool Bus::Slot(bool master_bit) {
    // Every device decides its level before anyone samples: the line is the AND of all of them.
    bool line = master_bit;
    for (const auto &device : devices_)
        if (device->ListensAt(speed_)) line = device->Drive() && line;
    for (const auto &device : devices_)
        if (device->ListensAt(speed_)) device->Sample(line);
    return line;
}

uint8_t Bus::Byte(uint8_t byte) {
    uint8_t read = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (Slot((byte >> bit) & 1)) read |= static_cast<uint8_t>(1u << bit);
    return read;
}

void Bus::Pullup(bool on, uint64_t duration_ns) {
    for (const auto &device : devices_) device->Pullup(on, duration_ns);
}

void Bus::ProgramPulse() {
    for (const auto &device : devices_)
        if (device->ListensAt(speed_)) device->ProgramPulse();
}

bool Bus::TakeChanged() {
    bool changed = false;
    for (const auto &device : devices_) changed = device->TakeChanged() || changed;
    return changed;
}

}  // namespace skeinsim
