// SPDX-License-Identifier: MIT
// Transfer trace and modelled bus time of the simulator (read by tests through skeinsim_control.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "skeinsim_control.h"

namespace skeinsim {

// Modelled durations on the line.
namespace bus_time {
constexpr uint64_t kResetNormalNs = 960000;
constexpr uint64_t kResetOverdriveNs = 100000;
constexpr uint64_t kSlotNormalNs = 70000;
constexpr uint64_t kSlotOverdriveNs = 10000;
constexpr uint64_t kProgramPulseNs = 480000;
}  // namespace bus_time

// Keeps the newest kCapacity events (oldest dropped first) and the bus time of all of them.
class Trace {
  public:
    static constexpr size_t kCapacity = size_t{1} << 20;

    void Record(const SkeinSimEvent &event);
    int32_t Count() const { return static_cast<int32_t>(events_.size()); }
    bool Get(int32_t index, SkeinSimEvent *out) const;
    void Clear();
    uint64_t BusTimeNs() const { return bus_time_ns_; }
    uint64_t Dropped() const { return dropped_; }

  private:
    std::vector<SkeinSimEvent> events_;
    size_t start_ = 0;  // index of the oldest event once the ring is full
    uint64_t bus_time_ns_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace skeinsim
