// SPDX-License-Identifier: MIT
#include "trace.h"

namespace skeinsim {

void Trace::Record(const SkeinSimEvent &event) {
    bus_time_ns_ += event.duration_ns;
    if (events_.size() < kCapacity) {
        events_.push_back(event);
        return;
    }
    events_[start_] = event;
    start_ = (start_ + 1) % kCapacity;
    ++dropped_;
}

bool Trace::Get(int32_t index, SkeinSimEvent *out) const {
    // Rejecting an empty trace also keeps the modulo below from dividing by zero. In a full ring
    // with start_ 3, index 0 reads slot 3.
    if (index < 0 || static_cast<size_t>(index) >= events_.size() || !out) return false;
    *out = events_[(start_ + static_cast<size_t>(index)) % events_.size()];
    return true;
}

void Trace::Clear() {
    events_.clear();
    // Refilling appends from slot 0, so a stale start_ would rotate the order Get returns.
    start_ = 0;
    bus_time_ns_ = 0;
    dropped_ = 0;
}

}  // namespace skeinsim
