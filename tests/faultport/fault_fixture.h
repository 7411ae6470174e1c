// SPDX-License-Identifier: MIT
// Shared pieces of the fault-injecting driver's tests: a bus whose own driver is the wrapper
// (port type 3 over the fallback simulator), with helpers for the calls the tests make.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fault_port.h"
#include "sim_bus.h"
#include "zumf32.h"

namespace faultport_test {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;
using zumf_test::DeviceSpec;
using zumf_test::Driver;
using zumf_test::FaultPort;
using zumf_test::MakeRom;
using zumf_test::Rom;
using zumf_test::SimBus;

constexpr int kPageSize = 32;

class FaultBusTest : public ::testing::Test {
  protected:
    // One device on the bus, the session started through the wrapper and the device selected.
    void StartWith(const DeviceSpec &device) {
        bus.Add(device);
        bus.Save();
        ASSERT_GT(bus.Start(), 0);
        ASSERT_EQ(bus.Select(device.rom), 1);
    }
    void StartWith(const Rom &rom) {
        DeviceSpec d;
        d.rom = rom;
        StartWith(d);
    }

    // Configures the wrapper; the test fails when the configuration is refused.
    static void Configure(const json &config) { ASSERT_TRUE(FaultPort::Configure(config)) << config.dump(); }

    int16_t Access() { return QXAccess(bus.handle, bus.sb()); }
    int16_t First() { return QXFirst(bus.handle, bus.sb()); }

    SimBus bus{Driver::Faulty};
};

}  // namespace faultport_test
