// SPDX-License-Identifier: MIT
// Test fixture: the serial-line driver on a real pseudo-terminal, served by skeinsim-line from a
// simulated bus file. The driver is loaded by the library's loader from the registry (port type
// kSerialPortType); the line's device file is the SerialLine key's Port<N> value.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sim_bus.h"
#include "skeinserial_control.h"

namespace zumf_test {

constexpr int16_t kSerialPortType = 5;

class EmulatedLine {
  public:
    // Serves bus<port_number>.json of the bus's folder; extra arguments go to skeinsim-line.
    EmulatedLine(const SimBus &bus, int port_number, const std::vector<std::string> &extra = {});
    ~EmulatedLine();
    EmulatedLine(const EmulatedLine &) = delete;
    EmulatedLine &operator=(const EmulatedLine &) = delete;

    const std::string &path() const { return path_; }
    // Ends the program as an unplugged adapter would vanish.
    void Stop();

  private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::string path_;
};

// A session on the serial port type, ended however the test leaves (a failed assertion must not
// leave the line open for the next test of the process).
struct SerialSession {
    explicit SerialSession(int16_t port_number) : handle(QXExtendedStartSession(port_number, kSerialPortType, nullptr)) {}
    ~SerialSession() {
        if (handle > 0) QXEndSession(handle);
    }
    SerialSession(const SerialSession &) = delete;
    SerialSession &operator=(const SerialSession &) = delete;
    int32_t handle;
};

// Registry lines that map kSerialPortType to the serial driver and Port<N> to the given lines.
std::string SerialRegistry(const std::vector<std::pair<int, std::string>> &lines);

// Traffic of the serial driver instance the library loaded.
SkeinSerialTraffic SerialTraffic(int port_number);
void ClearSerialTraffic();

}  // namespace zumf_test
