// SPDX-License-Identifier: MIT
// Test access to the fault-injecting port driver (port type 3, Driver::Faulty): its configuration
// and counters, through the control interface of the very library instance the ZUMF32 loader
// opened (same path as the registry's TYPE3). The configuration format is in
// drivers/faultport/README.md.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zumf_test {

class FaultPort {
  public:
    // Replaces the wrapper's configuration (counters, generators and power state start afresh);
    // "parent" is filled with the fallback simulator's path when absent. False when the
    // configuration is refused or the build has no fault-injecting driver.
    static bool Configure(const nlohmann::json &config);
    // A counter since the last configuration ("QXTouchByte", "writes", "injected", ...); -1 for an
    // unknown name or without the driver.
    static int64_t Count(const std::string &name);
    // The parent only, no faults.
    static bool Off();
    // The configuration text as the wrapper receives it (Configure's "parent" filled in).
    static std::string Text(const nlohmann::json &config);
};

}  // namespace zumf_test
