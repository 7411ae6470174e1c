// SPDX-License-Identifier: MIT
#include "serial_port.h"

namespace skeinserial {

// Turns a PortError into the fixed text that Driver prints to stderr; the strings are literals, so
// a caller may keep the pointer and must not free it.
const char *PortErrorText(PortError error) {
    switch (error) {
        case PortError::kNone: return "ok";
        case PortError::kMissing: return "no such serial line (adapter not plugged in, or wrong PortN in the registry)";
        case PortError::kNotTerminal: return "not a serial line (the file is not a terminal device)";
        case PortError::kPermission: return "permission denied (add the user to the group owning the line, usually dialout)";
        case PortError::kInUse: return "in use by another process";
        case PortError::kSetupFailed: return "the line refused raw mode or its speeds";
        case PortError::kNoEcho: return "no echo (adapter unplugged, not wired to the bus, or wrong port)";
        case PortError::kBadEcho: return "echo does not match what was sent (wrong wiring or a line that is not a bus adapter)";
        case PortError::kShorted: return "bus line shorted (held low)";
        case PortError::kIoError: return "read or write failed (adapter removed?)";
    }
    // Reached only by a value that matches no case. Without a default label, compilers that check
    // switches over enums can warn when a new PortError has no text.
    return "unknown error";
}

void SerialPort::SettleOwed(bool waited) {
    if (unread_echoes_ == 0) {
        given_up_ = false;
    } else if (waited) {
        // Silent for the echo timeout the first time: they may still come, and are then told
        // apart by their count. Silent again: lost.
        if (given_up_) unread_echoes_ = 0;
        given_up_ = unread_echoes_ > 0;
    }
}

}  // namespace skeinserial
