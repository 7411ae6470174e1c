// SPDX-License-Identifier: MIT
// The benchmark's workloads and the runner that measures them: modelled bus time and traffic from
// the simulator's trace, host CPU time of library plus simulator per operation, and the lower
// bound each is compared with.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench_bus.h"
#include "lower_bound.h"

namespace zumf_bench {

struct Result {
    std::string group;  // search, read, write, list, job, tool
    std::string name;   // unique per driver, e.g. read/2800/standard/cold
    Driver driver = Driver::Fallback;
    std::string speed = "standard";  // standard or overdrive
    std::string cache = "cold";      // cold, warm, or "-" where the cache plays no part
    int size = 0;
    std::string unit;  // devices, bytes, entries
    int iterations = 0;
    Traffic traffic;           // of the first measured iteration
    bool repeatable = true;    // every iteration put the same on the wire
    WireCost bound;            // the lower bound
    std::string bound_parts;   // what the bound is made of
    std::vector<uint64_t> host_ns;  // process CPU time per iteration
    std::vector<uint64_t> bus_ns;   // modelled bus time per iteration
    std::vector<uint64_t> wall_ns;  // wall time per iteration (the tool's processes)
    bool ok = true;
    std::string error;
    // Instructions of one operation (callgrind), by object; -1 when not measured.
    int64_t library_instructions = -1;
    int64_t simulator_instructions = -1;
    int64_t other_instructions = -1;

    uint64_t HostMedianNs() const;
    uint64_t WallMedianNs() const;  // 0 when the wall time was not measured
    double Ratio() const;      // bus time / lower bound
    double HostShare() const;  // host CPU time / bus time; negative when no bus time
};

struct RunOptions {
    bool callgrind = false;  // one instrumented operation per workload, one dump each
    bool quick = false;      // the small check: one size per group, one iteration
    std::string only;        // run only workloads whose name contains this
    std::string skip;        // and leave out those whose name contains this
};

class Runner {
  public:
    explicit Runner(RunOptions options) : options_(std::move(options)) {}

    // Runs prepare (untimed) and op (timed) the given number of times; both return false on a
    // failure, which ends the workload with the message.
    Result &Measure(Result base, int iterations, const std::function<bool()> &prepare,
                    const std::function<bool()> &op);
    bool Wanted(const std::string &name) const;
    const RunOptions &options() const { return options_; }
    std::vector<Result> results;

  private:
    RunOptions options_;
};

// Every workload on one simulator build. Port numbers are taken from first on (one per bus).
void RunAll(Runner &runner, Driver driver);
// The cheap regression check: search of 10 devices, a 4-page file read cold and warm, and cold at
// automatic overdrive.
void RunCheck(Runner &runner, Driver driver);

}  // namespace zumf_bench
