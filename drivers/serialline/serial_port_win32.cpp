// SPDX-License-Identifier: MIT
// The Win32 side of the serial port: a COM port opened without sharing (exclusive by nature), its
// DCB set to raw 8N1 without flow control, timeouts that return what has arrived, and the DCB and
// timeouts found restored on close.
#ifdef _WIN32
#include <windows.h>

#include <cstring>

#include "serial_port.h"

namespace skeinserial {

namespace {

// Opens a COM port, sets it up for raw bytes and trades them with a line that echoes what it is
// sent. All calls are synchronous, so the timeouts set in Open are what ends a wait, and Exchange
// sees them as a zero count. handle_ is stored only after setup has succeeded, and null means
// closed. Close needs the settings Open saved as plain bytes, whose sizes are checked here.
static_assert(sizeof(DCB) <= 128 && sizeof(COMMTIMEOUTS) <= 32, "saved settings fit");

// Limits the bytes sent but not yet read back. The same thread writes and reads, so echoes must
// wait in the driver's buffer during a write.
constexpr size_t kWindow = 2048;

// IGNORE_INSERTS is needed because no arguments are given for placeholders in the message. If no
// text is found, the zeroed buffer yields an empty string.
std::string SystemText(DWORD error) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                   sizeof text, nullptr);
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Unlike the POSIX side, nothing here maps to kPermission.
PortError OpenError(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return PortError::kMissing;
        case ERROR_ACCESS_DENIED: return PortError::kInUse;  // a COM port open elsewhere
        case ERROR_SHARING_VIOLATION: return PortError::kInUse;
        default: return PortError::kIoError;
    }
}

}  // namespace

bool SerialPort::is_open() const { return handle_ != nullptr; }

PortError SerialPort::Open(const std::string &path, std::string *detail) {
    Close();
    // Flags of 0 mean no overlapped I/O: ReadFile and WriteFile return when done or timed out.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (detail) *detail = SystemText(error);
        return OpenError(error);
    }
    DCB saved{};
    saved.DCBlength = sizeof saved;
    COMMTIMEOUTS saved_timeouts{};
    // A handle that opens but has no communication settings, such as a plain file, is reported as
    // kNotTerminal.
    if (!GetCommState(h, &saved) || !GetCommTimeouts(h, &saved_timeouts)) {
        // The error is read before CloseHandle can replace it.
        if (detail) *detail = SystemText(GetLastError());
        CloseHandle(h);
        return PortError::kNotTerminal;
    }
    DCB raw = saved;
    // The enumerator's number is itself the baud rate, here and in SetSpeed.
    raw.BaudRate = static_cast<DWORD>(LineSpeed::kSlots);
    raw.ByteSize = 8;
    raw.Parity = NOPARITY;
    raw.StopBits = ONESTOPBIT;
    raw.fBinary = TRUE;
    raw.fParity = FALSE;
    raw.fOutxCtsFlow = FALSE;
    raw.fOutxDsrFlow = FALSE;
    raw.fDtrControl = DTR_CONTROL_ENABLE;
    raw.fRtsControl = RTS_CONTROL_ENABLE;
    raw.fDsrSensitivity = FALSE;
    raw.fOutX = FALSE;
    raw.fInX = FALSE;
    raw.fErrorChar = FALSE;
    // Dropping zero bytes would lose echoes and shift the later ones against what was sent.
    raw.fNull = FALSE;
    // If set, a framing or overrun error would block further reads and writes until ClearCommError
    // is called, which does not happen here.
    raw.fAbortOnError = FALSE;
    // A read returns at once with what has arrived, else with the first byte to arrive, else
    // empty after the echo timeout.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = kEchoTimeoutMs;
    // The write multiplier stays 0, so a write gets the same time whatever its length. A timed-out
    // write still succeeds, with a short count.
    timeouts.WriteTotalTimeoutConstant = kEchoTimeoutMs;
    // The timeouts are set last, so on failure only the DCB can have changed and only it is put
    // back.
    if (!SetCommState(h, &raw) || !SetCommTimeouts(h, &timeouts)) {
        if (detail) *detail = SystemText(GetLastError());
        SetCommState(h, &saved);
        CloseHandle(h);
        return PortError::kSetupFailed;
    }
    // Discards bytes from before the open, which Exchange would otherwise take for echoes.
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    std::memcpy(saved_dcb_, &saved, sizeof saved);
    std::memcpy(saved_timeouts_, &saved_timeouts, sizeof saved_timeouts);
    handle_ = h;
    speed_ = LineSpeed::kSlots;
    low_latency_ = false;  // USB-serial latency is a setting of the converter's own driver on Windows
    return PortError::kNone;
}

void SerialPort::Close() {
    if (!handle_) return;
    // Echoes still on their way would otherwise meet the next session's first reset.
    if (unread_echoes_ > 0) Drain();
    HANDLE h = static_cast<HANDLE>(handle_);
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    DCB saved{};
    COMMTIMEOUTS saved_timeouts{};
    std::memcpy(&saved, saved_dcb_, sizeof saved);
    std::memcpy(&saved_timeouts, saved_timeouts_, sizeof saved_timeouts);
    SetCommState(h, &saved);
    SetCommTimeouts(h, &saved_timeouts);
    CloseHandle(h);
    handle_ = nullptr;
    unread_echoes_ = 0;
    given_up_ = false;
}

// Only the rate changes in the current DCB. speed_ is updated after success, so a failed change is
// not mistaken for the current rate later.
PortError SerialPort::SetSpeed(LineSpeed speed) {
    if (!handle_) return PortError::kIoError;
    if (speed == speed_) return PortError::kNone;
    HANDLE h = static_cast<HANDLE>(handle_);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return PortError::kIoError;
    dcb.BaudRate = static_cast<DWORD>(speed);
    if (!SetCommState(h, &dcb)) return PortError::kSetupFailed;
    speed_ = speed;
    return PortError::kNone;
}

void SerialPort::TakeOwed(bool wait) {
    HANDLE h = static_cast<HANDLE>(handle_);
    uint8_t sink[256];
    for (;;) {
        // Nothing new has been sent: whatever is queued is owed or noise, and goes. Owed echoes
        // still to come are waited for: a read of one byte waits up to the echo timeout.
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(h, &errors, &status)) break;
        if (status.cbInQue == 0 && !(wait && unread_echoes_ > 0)) break;
        const DWORD want = status.cbInQue == 0 ? 1 : status.cbInQue < sizeof sink ? status.cbInQue : sizeof sink;
        DWORD r = 0;
        if (!ReadFile(h, sink, want, &r, nullptr) || r == 0) break;
        unread_echoes_ -= r < unread_echoes_ ? r : unread_echoes_;
    }
    SettleOwed(wait);
}

void SerialPort::Drain() {
    if (!handle_) return;
    TakeOwed(!given_up_);
}

void SerialPort::Resync() {
    if (!handle_) return;
    TakeOwed(true);
}

PortError SerialPort::Exchange(const uint8_t *out, uint8_t *echo, size_t length) {
    if (!handle_) return PortError::kIoError;
    if (unread_echoes_ > 0) Drain();
    HANDLE h = static_cast<HANDLE>(handle_);
    size_t written = 0, got = 0;
    // What was sent and not echoed when the exchange ends early.
    auto owed = [&](PortError e) {
        unread_echoes_ += written - got;
        if (e == PortError::kNoEcho) TakeOwed(true);
        return e;
    };
    while (got < length) {
        if (written < length && written - got < kWindow) {
            const size_t room = kWindow - (written - got);
            const DWORD n = static_cast<DWORD>(length - written < room ? length - written : room);
            DWORD w = 0;
            if (!WriteFile(h, out + written, n, &w, nullptr)) return owed(PortError::kIoError);
            if (w == 0) return owed(PortError::kNoEcho);  // the write timed out: nothing drains the line
            written += w;
        }
        DWORD r = 0;
        if (!ReadFile(h, echo + got, static_cast<DWORD>(written - got), &r, nullptr)) return owed(PortError::kIoError);
        if (r == 0) return owed(PortError::kNoEcho);
        got += r;
    }
    return PortError::kNone;
}

}  // namespace skeinserial
#endif
