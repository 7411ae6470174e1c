// SPDX-License-Identifier: MIT
// One serial port used as a bus line: opened for exclusive use in raw mode, two speeds (the reset
// speed and the slot speed), and exchanges that write a run of bytes and collect their echoes.
// POSIX (termios) and Win32 (communications API) implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace skeinserial {

enum class PortError {
    kNone = 0,
    kMissing,       // device file (or COM port) does not exist
    kNotTerminal,   // exists but is not a serial line
    kPermission,    // no right to open it
    kInUse,         // another process has it
    kSetupFailed,   // the line refused raw mode or a speed
    kNoEcho,        // nothing came back in time: adapter unplugged or wrong port
    kBadEcho,       // an echo carried bits that were never sent: wrong speed or wiring
    kShorted,       // the line stays low
    kIoError,       // read or write failed (adapter removed)
};

const char *PortErrorText(PortError error);

enum class LineSpeed { kReset = 9600, kSlots = 115200 };

// Milliseconds without any echo after which the line counts as dead.
constexpr int kEchoTimeoutMs = 250;

class SerialPort {
  public:
    SerialPort() = default;
    ~SerialPort() { Close(); }
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    // Opens the line for exclusive use, in raw mode at the slot speed; the settings found are kept
    // and restored by Close. *detail receives the system's own text on failure.
    PortError Open(const std::string &path, std::string *detail);
    void Close();
    bool is_open() const;
    // Whether the driver of the port granted the low-latency request.
    bool low_latency() const { return low_latency_; }

    PortError SetSpeed(LineSpeed speed);
    // Writes `length` bytes and reads back as many echoes into `echo` (may equal `out`). Echoes
    // still owed by an exchange that timed out are taken out of the line first.
    PortError Exchange(const uint8_t *out, uint8_t *echo, size_t length);
    // Drops what waits in the input queue, and the echoes still owed for bytes sent earlier (an
    // exchange that timed out), waiting for them until the line has been silent for the echo
    // timeout: a late echo must not be read as the answer to a later exchange. Echoes already
    // waited for in vain are only dropped if they have come. Before each reset.
    void Drain();
    // After an echo that did not match: it may have been a late one, so the echoes given up on
    // are coming after all, and they and this exchange's own are waited for like owed ones.
    void Resync();

  private:
#ifdef _WIN32
    void *handle_ = nullptr;
    unsigned char saved_dcb_[128] = {};  // DCB of the port as found
    unsigned char saved_timeouts_[32] = {};
#else
    int fd_ = -1;
    unsigned char saved_termios_[256] = {};  // termios of the line as found
    bool have_saved_ = false;
#endif
    LineSpeed speed_ = LineSpeed::kSlots;
    bool low_latency_ = false;
    // Every byte sent comes back once, in order: the line owes exactly the echoes of the bytes
    // sent and not yet read, so late ones are told from the answers to later exchanges.
    // Reads and drops what has arrived and, with `wait`, the owed echoes still to come.
    void TakeOwed(bool wait);
    // After TakeOwed: what is still owed counts as given up, or as lost if it already was.
    void SettleOwed(bool waited);
    size_t unread_echoes_ = 0;  // bytes sent whose echo has not been read
    bool given_up_ = false;     // the line stayed silent while they were waited for
};

}  // namespace skeinserial
