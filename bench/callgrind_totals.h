// SPDX-License-Identifier: MIT
// Instruction counts per dump of a callgrind run, split by the object that executed them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zumf_bench {

struct InstructionTotals {
    int64_t library = 0;    // libzumf32
    int64_t simulator = 0;  // libskeinsim, libskeinsim_native
    int64_t other = 0;      // C and C++ runtime, the benchmark itself
};

// Reads every callgrind.out* file of a folder; the key is the dump's client-request label.
std::map<std::string, InstructionTotals> ReadCallgrindDumps(const std::string &folder);

}  // namespace zumf_bench
