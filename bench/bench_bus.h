// SPDX-License-Identifier: MIT
// The benchmark's view of the simulated bus: a temporary folder with a registry file and bus files,
// sessions opened through the library's own driver loader, the simulator's transfer trace, and the
// tick the library reads (the benchmark owns it, so cache expiry is set, not waited for).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "skeinsim_control.h"

namespace zumf_bench {

using Bytes = std::vector<uint8_t>;

// The two simulator builds: the library's block-transfer fallbacks, or the driver's own entries.
enum class Driver { Fallback, Native };
const char *DriverName(Driver driver);
const char *DriverPath(Driver driver);  // the simulator build the registry maps
int16_t PortType(Driver driver);

constexpr int kPageSize = 32;

// Makes a registration number with a valid CRC8 (family first, 48-bit serial, CRC last).
Bytes MakeRom(uint8_t family, uint64_t serial);
std::string Hex(const Bytes &bytes);
Bytes FromHex(const std::string &hex);
// Replaces a file's contents; throws when the file cannot be written.
void WriteText(const std::string &path, const std::string &text);

struct DeviceImage {
    Bytes rom;
    Bytes memory;  // empty: blank device
    Bytes status;  // empty: blank
};

// CPU time of the whole process (library and simulator), in nanoseconds.
uint64_t ProcessCpuNs();

// The tick source of the library: milliseconds that move only when the benchmark says so.
uint32_t Tick();
void AdvanceTick(uint32_t milliseconds);
// Makes every packet-cache entry stale: more than 8 s pass.
inline void ExpireCache() { AdvanceTick(10000); }

// One simulated bus (one port number) with its devices, reached through a session of the library.
class Bus {
  public:
    Bus(Driver driver, int port_number, std::vector<DeviceImage> devices);
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    // Writes the bus file from the images given (also to undo what a workload changed) and starts
    // a fresh session with a fresh state buffer; false when the session does not start.
    bool Restart();
    bool Restart(const std::vector<DeviceImage> &devices);
    // Ends the session and starts another on the bus as it is, keeping the state buffer, as a
    // program does that starts a session per operation.
    bool NewSession();
    void End();

    // Makes a device current with QXRom.
    bool Select(const Bytes &rom);
    // What the simulator holds now for a device (from its bus file).
    DeviceImage Read(const Bytes &rom) const;

    int32_t handle() const { return handle_; }
    uint8_t *state() { return state_.data(); }
    Driver driver() const { return driver_; }
    const std::vector<DeviceImage> &devices() const { return devices_; }

  private:
    std::string Path() const;
    Driver driver_;
    int port_number_;
    int32_t handle_ = 0;
    std::vector<uint8_t> state_;
    std::vector<DeviceImage> devices_;
};

// Prepares the folder, the registry file and the environment the library and simulator read.
// Call once before any Bus; Cleanup removes the folder.
void SetUpEnvironment();
void CleanUpEnvironment();

// What one operation put on the wire, from the simulator's trace.
struct Traffic {
    int resets_normal = 0;
    int resets_overdrive = 0;
    int bytes_normal = 0;
    int bytes_overdrive = 0;
    int bits_normal = 0;
    int bits_overdrive = 0;
    int pulses = 0;
    int driver_calls = 0;     // distinct driver calls that carried traffic
    int fresh_commands = 0;   // transfers that began with a reset
    uint64_t bus_ns = 0;      // modelled bus time of everything recorded
    // Bus time by the command that opened each transfer (a reset and what follows it up to the
    // next reset): the first byte after the reset, and after a Match ROM (55) the command byte
    // behind the RomCode, e.g. "55 F0" for a selected memory read, "F0" for a search step.
    struct Share {
        int transfers = 0;
        uint64_t bus_ns = 0;
    };
    std::map<std::string, Share> by_command;
    bool operator==(const Traffic &o) const;
};

void ClearTrace();
// Everything recorded since the last clear, including what DrainTrace took out.
Traffic ReadTrace();
// Takes what the trace holds so far out of the simulator (which keeps only its newest 2^20
// events), for an operation longer than that; its CPU time is kept apart (TakeDrainCpuNs).
void DrainTrace();
uint64_t TakeDrainCpuNs();

}  // namespace zumf_bench
