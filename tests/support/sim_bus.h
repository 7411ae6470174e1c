// SPDX-License-Identifier: MIT
// Test fixture: a simulated Skein bus in a temporary folder, reached the way an application
// reaches it (registry file -> driver loader -> skeinsim driver), plus direct views of what the
// simulator holds (bus file contents, transfer trace) for content and traffic assertions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "skeinsim_control.h"
#include "zumf32.h"

namespace zumf_test {

using Rom = std::vector<uint8_t>;  // 8 bytes, family first, CRC8 last

Rom MakeRom(uint8_t family, uint64_t serial);  // serial: 48 bits; computes the CRC8
Rom RomFromHex(const std::string &hex);
std::string RomHex(const Rom &rom);
std::string Hex(const std::vector<uint8_t> &bytes);
std::vector<uint8_t> FromHex(const std::string &hex);
// A FileEntry record naming a file of the current directory: the name padded with spaces to 4
// bytes, the extension byte, the rest 0.
std::vector<uint8_t> FileEntryRecord(const std::string &name, int extension);

// The simulator builds. Port type 1 loads skeinsim (library fallbacks for block transfers),
// port type 2 skeinsim_native (the driver's own QXBlockIO/QXBlockStream), port type 3 the
// fault-injecting driver (libfaultport) wrapping skeinsim on the same bus folder and bus files
// (Linux only; see fault_port.h for its configuration), port type 4 the network port driver
// (libskeinnet, Linux) reaching the same bus through a `zumf serve` process that the bus starts
// on its first session of that type (its transfer trace stays in that process: Trace() fails).
enum class Driver { Fallback, Native, Faulty, Network };
constexpr int16_t kFallbackPortType = 1;
constexpr int16_t kNativePortType = 2;
constexpr int16_t kFaultyPortType = 3;
constexpr int16_t kNetworkPortType = 4;
// Path the registry names for the driver ("" where the build has no such driver).
const char *DriverPath(Driver driver);
std::string DriverName(Driver driver);
int16_t PortType(Driver driver);
// False where the build has no fault-injecting driver (Windows).
bool FaultyAvailable();
// False where the build has no network port driver or no `zumf serve`.
bool NetworkAvailable();

class NetServer;

struct DeviceSpec {
    Rom rom;
    std::vector<uint8_t> memory;  // empty: the device's blank state
    std::vector<uint8_t> status;  // empty: blank
    bool alarm = false;
    nlohmann::json extra = nlohmann::json::object();  // model keys of its own
};

class SimBus {
  public:
    // A bus whose own driver is Faulty starts with the wrapper configured without faults
    // (FaultPort::Off); configure it after constructing the bus.
    explicit SimBus(Driver driver = Driver::Fallback, int port_number = 0);
    ~SimBus();
    SimBus(const SimBus &) = delete;
    SimBus &operator=(const SimBus &) = delete;

    SimBus &Add(const DeviceSpec &device);
    SimBus &Add(const Rom &rom, bool alarm = false);
    // Writes bus<N>.json with the devices added so far.
    void Save();

    // Starts a session on the bus (QXExtendedStartSession with a null options pointer) through the
    // fixture's own driver; returns the running session's handle when there is one.
    int32_t Start();
    // Starts a session on the same bus through the given driver's port type; a running session of
    // another port type is ended first. Trace(), ClearTrace() and BusTimeNs() then follow that
    // driver (Faulty: the skeinsim instance it wraps).
    int32_t Start(Driver driver);
    void End();

    // Session and state buffer of the running session.
    int32_t handle = 0;
    std::vector<uint8_t> state;
    uint8_t *sb() { return state.data(); }

    // Selects a device as the current one with QXRom.
    int16_t Select(const Rom &rom);
    // Reads the current RomCode with QXRom.
    Rom Current();

    // What the simulator holds now (read from its bus file).
    nlohmann::json BusFile() const;
    std::vector<uint8_t> Memory(const Rom &rom) const;
    std::vector<uint8_t> Status(const Rom &rom) const;

    // Transfer trace of the simulator instance behind the last session's driver.
    std::vector<SkeinSimEvent> Trace() const;
    void ClearTrace() const;
    uint64_t BusTimeNs() const;

    const std::string &dir() const { return dir_; }
    std::string BusFilePath() const;
    std::string RegistryPath() const;
    // The environment a program (zumf, an example) needs to reach this bus.
    std::vector<std::string> ProgramEnvironment() const {
        return {"SKEINSIM_DIR=" + dir_, "ZUMF32_REGISTRY=" + RegistryPath()};
    }
    int16_t port_type() const { return port_type_; }
    int port_number() const { return port_number_; }
    Driver driver() const { return driver_; }

    // Rewrites the registry file with extra lines appended (keys and values in .reg syntax).
    void WriteRegistry(const std::string &extra = "") const;

    // The server behind Driver::Network sessions (null before the first one); its url() and Log().
    NetServer *server() const { return server_.get(); }

  private:
    Driver driver_;
    Driver session_driver_;  // driver of the running or last session
    int16_t port_type_;
    int port_number_;
    std::string dir_;
    std::vector<DeviceSpec> devices_;
    std::shared_ptr<NetServer> server_;
    std::string network_lines_;  // registry lines naming the server's port
};

// Events of the trace that are bus traffic (resets, bits, bytes), in order.
struct TrafficSummary {
    int resets = 0;
    int bytes = 0;
    int bits = 0;
    std::vector<std::vector<uint8_t>> blocks;  // written bytes between resets
};
TrafficSummary Summarise(const std::vector<SkeinSimEvent> &events);

// Runs a program with extra environment variables; returns its exit status and captures stdout
// and stderr.
struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};
ProcessResult RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                         const std::string &stdin_text = "");

std::string MakeTempDir(const std::string &prefix);
void RemoveTree(const std::string &path);
std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &content);

}  // namespace zumf_test
