// SPDX-License-Identifier: MIT
#include "bus.h"

#include <algorithm>
#include <numeric>

namespace skeinsim {

namespace {

// Computes the level of a shared line in each slot as the AND of the master's bit and what the
// devices drive. Reset divides the devices: plain ones form a group handled by bisection over
// sorted keys, those awaiting a ROM command collect its byte once for all, and others taking part
// run one by one in active_. Devices move to active_ when they are selected or must handle a
// command themselves. Slot asks for all levels before it lets anyone sample. Reset also rebuilds
// the sorted order after the set of devices has changed.
constexpr int kRomBits = 64;

// The registration number's bits in the order the search and match send them, bit 0 of byte 0
// as the most significant: devices sharing their first k bits are then neighbours.
uint64_t OrderKey(const RomBytes &rom) {
    // A first byte of 0x01 sets bit 63 of the key, 0x02 sets bit 62, so comparing keys compares
    // the numbers in sending order.
    uint64_t key = 0;
    for (int i = 0; i < kRomBits; ++i)
        if ((rom[static_cast<size_t>(i) / 8] >> (i % 8)) & 1) key |= uint64_t{1} << (kRomBits - 1 - i);
    return key;
}

}  // namespace

void Bus::Clear() {
    devices_.clear();
    active_.clear();
    command_group_.clear();
    changed_.clear();
    // order_ still points to the devices just removed; this makes the next Reset rebuild it before
    // use.
    order_stale_ = true;
    group_state_ = GroupState::kIdle;
}

std::vector<std::unique_ptr<Device>> Bus::TakeDevices() {
    // Must come before the move, so that the devices leave with the command bits collected for
    // them so far.
    FlushCommandGroup();
    std::vector<std::unique_ptr<Device>> devices = std::move(devices_);
    Clear();
    return devices;
}

void Bus::Add(std::unique_ptr<Device> device) {
    // The size before push_back is the index the device will have, and TakeChanged uses the
    // entries of changed_ as such indices.
    device->AttachChangeList(&changed_, devices_.size());
    devices_.push_back(std::move(device));
    // Devices are added before the first reset (a bus is loaded whole); the group starts afresh.
    order_stale_ = true;
    group_state_ = GroupState::kIdle;
}

// Translates between two numberings: indices into devices_ and positions in key order. The keys
// must ascend for SplitRun. All devices start outside the group, so the reset that follows visits
// each one and decides who joins.
void Bus::BuildOrder() {
    const size_t n = devices_.size();
    std::vector<size_t> by_key(n);
    std::iota(by_key.begin(), by_key.end(), size_t{0});
    std::vector<uint64_t> key(n);
    for (size_t i = 0; i < n; ++i) key[i] = OrderKey(devices_[i]->rom());
    std::stable_sort(by_key.begin(), by_key.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });
    order_.resize(n);
    keys_.resize(n);
    position_.resize(n);
    for (size_t p = 0; p < n; ++p) {
        order_[p] = devices_[by_key[p]].get();
        keys_[p] = key[by_key[p]];
        position_[by_key[p]] = p;
    }
    grouped_.assign(n, 0);
    outside_.resize(n);
    std::iota(outside_.begin(), outside_.end(), size_t{0});
    individual_ = outside_;
    group_state_ = GroupState::kIdle;
    order_stale_ = false;
}

// Counts the range and subtracts the outsiders in it: for positions 2 to 6 with outside_ {3, 5, 9}
// it gives 5 - 2 = 3. outside_ has to be sorted for this.
size_t Bus::GroupMembers(size_t from, size_t to) const {
    if (from >= to) return 0;
    const auto lo = std::lower_bound(outside_.begin(), outside_.end(), from);
    const auto hi = std::lower_bound(lo, outside_.end(), to);
    return (to - from) - static_cast<size_t>(hi - lo);
}

// Keys in the run agree in all earlier bits, so those with a 0 in the current bit come before
// those with a 1. If positions 4 to 7 have bits 0, 0, 1, 1 the result is 6; all zeros give
// run_to_, all ones give run_from_.
size_t Bus::SplitRun() const {
    const uint64_t bit = uint64_t{1} << (kRomBits - 1 - run_bit_);
    const auto first = keys_.begin() + static_cast<long>(run_from_);
    const auto last = keys_.begin() + static_cast<long>(run_to_);
    return static_cast<size_t>(std::partition_point(first, last, [bit](uint64_t k) { return (k & bit) == 0; }) -
                               keys_.begin());
}

// outside_ and individual_ must hold the same positions; only outside_ has to stay in order.
void Bus::Ungroup(size_t position) {
    grouped_[position] = 0;
    outside_.insert(std::lower_bound(outside_.begin(), outside_.end(), position), position);
    individual_.push_back(position);
}

// Hands each member the complete byte, as if it had heard the eight slots itself. Those with
// nothing more to do stay out of active_, but every one leaves the group until a later reset.
void Bus::DissolveGroup(uint8_t command) {
    for (size_t p = 0; p < order_.size(); ++p) {
        if (!grouped_[p]) continue;
        Device *device = order_[p];
        device->SetRomCommandBits(command, 8);
        if (device->TakesPart()) active_.push_back(device);
        grouped_[p] = 0;
        individual_.push_back(p);
    }
    outside_.resize(order_.size());
    std::iota(outside_.begin(), outside_.end(), size_t{0});
    group_state_ = GroupState::kIdle;
}

// After 64 bits the members left share one registration number, so more than one is selected only
// with duplicates. The others stay grouped.
void Bus::SelectRun() {
    for (size_t p = run_from_; p < run_to_; ++p) {
        if (!grouped_[p]) continue;
        order_[p]->SelectedByGroup(group_command_);
        active_.push_back(order_[p]);
        Ungroup(p);
    }
    group_state_ = GroupState::kIdle;
}

// Returns false when a member pulls the line low. With both bit values in the run, the id slot and
// the complement slot both read 0, which the master sees as a conflict. The split found in phase 0
// also serves the next two slots.
bool Bus::GroupDrive() {
    if (group_state_ != GroupState::kSearch) return true;
    // A device sends its bit, then the complement: a 0 pulls the line low.
    if (run_phase_ == 0) {
        run_split_ = SplitRun();
        return GroupMembers(run_from_, run_split_) == 0;
    }
    if (run_phase_ == 1) return GroupMembers(run_split_, run_to_) == 0;
    return true;
}

void Bus::GroupSample(bool line) {
    switch (group_state_) {
    case GroupState::kIdle:
        return;
    case GroupState::kCommand:
        if (line) group_command_ |= static_cast<uint8_t>(1u << group_command_bits_);
        if (++group_command_bits_ < 8) return;
        if (group_command_ == rom_command::kSearchRom || group_command_ == rom_command::kMatchRom) {
            group_state_ = group_command_ == rom_command::kSearchRom ? GroupState::kSearch : GroupState::kMatch;
            run_from_ = 0;
            run_to_ = order_.size();
            run_bit_ = 0;
            run_phase_ = 0;
        } else {
            DissolveGroup(group_command_);
        }
        return;
    case GroupState::kSearch:
        // The id and complement slots only advance the phase; devices drop out in the third slot,
        // on the direction bit.
        if (run_phase_ < 2) {
            ++run_phase_;
            return;
        }
        run_phase_ = 0;
        break;
    case GroupState::kMatch:
        // In a match GroupDrive computes no split, so it is found here.
        run_split_ = SplitRun();
        break;
    }
    // The direction (search) or the master's bit (match): the devices whose bit differs drop out.
    if (line)
        run_from_ = run_split_;
    else
        run_to_ = run_split_;
    // With no member left, the group costs nothing until the next reset.
    if (GroupMembers(run_from_, run_to_) == 0) {
        group_state_ = GroupState::kIdle;
        return;
    }
    if (++run_bit_ == kRomBits) SelectRun();
}

void Bus::FlushCommandGroup() {
    // Back to each device's own state, for devices this reset does not reach.
    for (Device *device : command_group_) {
        // Passes on a partial command, for example three bits after three slots.
        device->SetRomCommandBits(group_byte_, group_bits_);
        active_.push_back(device);
    }
    command_group_.clear();
}

bool Bus::Reset() {
    FlushCommandGroup();
    active_.clear();
    if (order_stale_) BuildOrder();
    group_speed_ = speed_;
    group_byte_ = 0;
    group_bits_ = 0;
    bool presence = false;
    // Grouped devices are at normal speed: a reset at overdrive does not reach them.
    bool rejoined = false;
    size_t kept = 0;
    for (size_t i = 0; i < individual_.size(); ++i) {
        const size_t p = individual_[i];
        Device *device = order_[p];
        // The device's Reset stands first, so that it runs even when presence is already known.
        presence = device->Reset(speed_) || presence;
        if (speed_ == Speed::kNormal && device->Plain()) {
            grouped_[p] = 1;
            rejoined = true;
            continue;
        }
        // Compacts individual_ in place: those that stay outside move down over those that joined
        // the group.
        individual_[kept++] = p;
        // A device this reset does not reach (normal speed under an overdrive reset) keeps its state.
        if (device->AwaitsRomCommand() && device->ListensAt(speed_))
            command_group_.push_back(device);
        else if (device->TakesPart())
            active_.push_back(device);
    }
    individual_.resize(kept);
    if (rejoined) {
        // Needed only when a device has joined; otherwise both lists already hold the same
        // positions.
        outside_ = individual_;
        std::sort(outside_.begin(), outside_.end());
    }
    // An overdrive reset leaves the group's state alone, so a command or search under way can go
    // on afterwards.
    if (speed_ == Speed::kNormal) {
        const bool any = GroupMembers(0, order_.size()) > 0;
        group_state_ = any ? GroupState::kCommand : GroupState::kIdle;
        group_command_ = 0;
        group_command_bits_ = 0;
        presence = presence || any;
    }
    return presence;
}

bool Bus::Slot(bool master_bit) {
    // Every device decides its level before anyone samples: the line is the AND of all of them.
    bool line = master_bit;
    // Drive is called before the AND, so each listening device gets its call even when the line is
    // already low. GroupDrive stands first for the same reason, since it also stores the split.
    for (Device *device : active_)
        if (device->ListensAt(speed_)) line = device->Drive() && line;
    const bool group_listens = speed_ == Speed::kNormal && group_state_ != GroupState::kIdle;
    if (group_listens) line = GroupDrive() && line;
    bool dropped = false;
    for (Device *device : active_) {
        if (!device->ListensAt(speed_)) continue;
        device->Sample(line);
        dropped = dropped || !device->TakesPart();
    }
    if (dropped)
        active_.erase(std::remove_if(active_.begin(), active_.end(), [](Device *d) { return !d->TakesPart(); }),
                      active_.end());
    // Comes after the sampling loop, so a device added to active_ here first samples in the next
    // slot and not this bit again.
    if (group_listens) GroupSample(line);
    // Slots at a speed other than that of the last reset do not reach these devices and add no
    // bits.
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

// An index in changed_ is only a hint: it is reported if the device itself confirms a change. The
// list is then emptied, so each call starts afresh.
bool Bus::TakeChanged(std::vector<size_t> *indices) {
    indices->clear();
    for (size_t i : changed_)
        if (devices_[i]->TakeChanged()) indices->push_back(i);
    changed_.clear();
    return !indices->empty();
}

}  // namespace skeinsim
