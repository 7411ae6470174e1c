// SPDX-License-Identifier: MIT
// The bus line on a serial port: resets at 9600 baud (0xF0 and its echo), one byte per bit slot at
// 115200 baud, slots and bytes sent in as few round trips as their dependencies allow, and the
// sessions of the 16 port numbers.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "serial_port.h"
#include "skeinserial_control.h"

namespace skeinserial {

namespace result {
constexpr int16_t kOk = 1;
constexpr int16_t kLineFault = -1;  // the port failed; its message went to stderr
constexpr int16_t kBadArgument = -2;
constexpr int16_t kNoDevice = -7;
constexpr int16_t kBlockTooLong = -8;
constexpr int16_t kInvalidSession = -200;
constexpr int32_t kBusy = 0;
constexpr int32_t kStartFailed = -1;
}  // namespace result

// QXTouchReset results.
constexpr int16_t kResetPresence = 1;
constexpr int16_t kResetNoPresence = 0;
constexpr int16_t kResetFailed = 4;

constexpr int kPortCount = 16;
constexpr int kMaxBlock = 1024;

constexpr uint8_t kSlotOne = 0xFF;   // writes a 1, or reads
constexpr uint8_t kSlotZero = 0x00;  // writes a 0
constexpr uint8_t kResetByte = 0xF0;

// The device file of port number N: registry value PortN, else the system's default name.
std::string LinePath(int port_number);

class Driver {
  public:
    static Driver &Instance();

    int32_t StartSession(int port_number, int port_type);
    int16_t EndSession(int32_t handle);
    bool Valid(int32_t handle);
    // 1 when the line answers; a line that failed is probed again first.
    int16_t PortSetup(int32_t handle);

    int16_t TouchReset(int32_t handle);
    int16_t TouchByte(int32_t handle, int byte);
    int16_t TouchBit(int32_t handle, int bit);
    int16_t BlockStream(int32_t handle, uint8_t *buffer, int length);
    int16_t BlockIO(int32_t handle, uint8_t *buffer, int length);
    int16_t AdapterSpec(int32_t handle, void *record);

    // The driver's own search step (same results and state as the library's). from_start clears
    // the search state before the port is checked, as the first-device searches do.
    int16_t Search(int32_t handle, uint8_t *state, bool from_start, bool reset_state, bool do_reset, uint8_t command);

    bool Traffic(int port_number, SkeinSerialTraffic *out);
    void TrafficClear();

  private:
    struct Port {
        bool open = false;
        int32_t handle = 0;
        int port_type = 0;
        std::string path;
        SerialPort serial;
        PortError fault = PortError::kNone;  // last fault reported, kNone while the line works
        SkeinSerialTraffic traffic{};
    };

    Port *Find(int32_t handle);
    // Reset pulse: kResetPresence, kResetNoPresence, or a negative fault result.
    int16_t ResetLocked(Port &port);
    // Sends slot bytes (kSlotOne/kSlotZero); echo[i] receives 1 or 0 per slot.
    bool SlotsLocked(Port &port, const uint8_t *slots, uint8_t *bits, size_t count);
    bool BytesLocked(Port &port, uint8_t *buffer, size_t length);
    bool Fail(Port &port, PortError error);
    void Recover(Port &port);

    std::mutex mutex_;
    std::array<Port, kPortCount> ports_;
    uint32_t sessions_ = 0;
    std::vector<uint8_t> scratch_;
};

}  // namespace skeinserial
