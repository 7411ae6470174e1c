// SPDX-License-Identifier: MIT
// The POSIX side of the serial port: termios raw mode, flock and TIOCEXCL for exclusive use, the
// low-latency request, and a poll loop that keeps writing while the echoes come back.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#ifdef __linux__
#include <linux/serial.h>
#endif

#include "serial_port.h"

namespace skeinserial {

namespace {

// Opens a tty for exclusive use, sets it to raw mode and trades bytes with a line that answers
// each sent byte with one echo. Open stores the descriptor only once setup has succeeded, so fd_
// >= 0 means a port that is ready; SetSpeed and Exchange return kIoError without it. The settings
// found are kept as plain bytes in the object, hence this size check, and Close puts them back.
// Exchange interleaves writing and reading on the one descriptor, and its success means that every
// echo is in.
static_assert(sizeof(termios) <= 256, "saved settings fit");

// Bytes in flight at most: what any tty buffer holds, so no echo is dropped.
constexpr size_t kWindow = 2048;

// Anything but kReset runs at 115200 baud, so a further LineSpeed value needs its own case here.
speed_t SpeedConstant(LineSpeed speed) { return speed == LineSpeed::kReset ? B9600 : B115200; }

PortError OpenError(int error) {
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO: return PortError::kMissing;
        case EACCES:
        case EPERM: return PortError::kPermission;
        case EBUSY: return PortError::kInUse;
        case ENOTTY: return PortError::kNotTerminal;
        default: return PortError::kIoError;
    }
}

}  // namespace

bool SerialPort::is_open() const { return fd_ >= 0; }

// A port already open is closed first, and a failed call leaves the object closed.
PortError SerialPort::Open(const std::string &path, std::string *detail) {
    Close();
    // Non-blocking: an open must not wait for a modem line.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Copied at once, since later library calls may change errno.
        const int error = errno;
        if (detail) *detail = std::strerror(error);
        return OpenError(error);
    }
    // Failures after the open leave through here. Closing the descriptor also drops the flock, and
    // the error number is passed in before close can overwrite errno.
    auto fail = [&](PortError e, int error) {
        if (detail) *detail = std::strerror(error);
        ::close(fd);
        return e;
    };
    if (!::isatty(fd)) return fail(PortError::kNotTerminal, ENOTTY);
    // Taken before the settings are read, so that the raw mode of another holder of this lock is
    // not saved as the original state. LOCK_NB makes a held lock fail with EWOULDBLOCK instead of
    // waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        return fail(error == EWOULDBLOCK ? PortError::kInUse : PortError::kIoError, error);
    }
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return fail(PortError::kNotTerminal, errno);
    // Other opens of the line now fail with EBUSY (except for root; the flock covers that).
    ::ioctl(fd, TIOCEXCL);

    termios raw = saved;
    ::cfmakeraw(&raw);
    // CSIZE is a mask of several bits and must be cleared before CS8 is set below. Without CSTOPB
    // and PARENB the frame has one stop bit and no parity.
    raw.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE);
#ifdef CRTSCTS
    raw.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    raw.c_cflag |= CS8 | CLOCAL | CREAD;
    // With software flow control on, the data bytes 0x11 and 0x13 would be taken as start and stop
    // signals.
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both values 0 a read never waits; the waiting is done by poll in Exchange.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::cfsetispeed(&raw, SpeedConstant(LineSpeed::kSlots));
    ::cfsetospeed(&raw, SpeedConstant(LineSpeed::kSlots));
    // The old settings are written back on failure, as part of the new ones may have taken effect.
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
        const int error = errno;
        ::tcsetattr(fd, TCSANOW, &saved);
        ::ioctl(fd, TIOCNXCL);
        return fail(PortError::kSetupFailed, error);
    }
    low_latency_ = false;
#if defined(__linux__) && defined(ASYNC_LOW_LATENCY)
    // USB-serial converters otherwise hold each echo back for milliseconds; a pty has no such
    // setting, and the request is then simply not granted.
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        // The record is read, changed in one flag and written back, so its other fields stay as
        // they were.
        serial.flags |= ASYNC_LOW_LATENCY;
        low_latency_ = ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
    }
#endif
    ::tcflush(fd, TCIOFLUSH);
    // Nothing below can fail, so the members change together.
    std::memcpy(saved_termios_, &saved, sizeof saved);
    have_saved_ = true;
    fd_ = fd;
    speed_ = LineSpeed::kSlots;
    return PortError::kNone;
}

void SerialPort::Close() {
    if (fd_ < 0) return;
    // Echoes still on their way would otherwise meet the next session's first reset.
    if (unread_echoes_ > 0) Drain();
    ::tcflush(fd_, TCIOFLUSH);
#if defined(__linux__) && defined(ASYNC_LOW_LATENCY)
    if (low_latency_) {
        serial_struct serial{};
        if (::ioctl(fd_, TIOCGSERIAL, &serial) == 0) {
            serial.flags &= ~ASYNC_LOW_LATENCY;
            ::ioctl(fd_, TIOCSSERIAL, &serial);
        }
    }
#endif
    if (have_saved_) {
        termios saved{};
        std::memcpy(&saved, saved_termios_, sizeof saved);
        ::tcsetattr(fd_, TCSANOW, &saved);
    }
    ::ioctl(fd_, TIOCNXCL);
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    have_saved_ = false;
    low_latency_ = false;
    unread_echoes_ = 0;
    given_up_ = false;
}

// Changes only the rate and takes effect at once without draining, so call it between exchanges,
// when no byte is under way. speed_ follows only on success, so a failed change is tried again by
// the next call.
PortError SerialPort::SetSpeed(LineSpeed speed) {
    if (fd_ < 0) return PortError::kIoError;
    if (speed == speed_) return PortError::kNone;
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return PortError::kIoError;
    ::cfsetispeed(&t, SpeedConstant(speed));
    ::cfsetospeed(&t, SpeedConstant(speed));
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return PortError::kSetupFailed;
    speed_ = speed;
    return PortError::kNone;
}

void SerialPort::TakeOwed(bool wait) {
    uint8_t sink[256];
    for (;;) {
        // Nothing new has been sent: whatever is queued is owed or noise, and goes. Owed echoes
        // still to come are waited for, each time for the echo timeout.
        const int timeout = wait && unread_echoes_ > 0 ? kEchoTimeoutMs : 0;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || !(p.revents & POLLIN)) break;
        const ssize_t n = ::read(fd_, sink, sizeof sink);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        const size_t got = static_cast<size_t>(n);
        unread_echoes_ -= got < unread_echoes_ ? got : unread_echoes_;
    }
    SettleOwed(wait);
}

void SerialPort::Drain() {
    if (fd_ < 0) return;
    TakeOwed(!given_up_);
}

void SerialPort::Resync() {
    if (fd_ < 0) return;
    TakeOwed(true);
}

PortError SerialPort::Exchange(const uint8_t *out, uint8_t *echo, size_t length) {
    if (fd_ < 0) return PortError::kIoError;
    if (unread_echoes_ > 0) Drain();
    using Clock = std::chrono::steady_clock;
    size_t written = 0, got = 0;
    // What was sent and not echoed when the exchange ends early.
    auto owed = [&](PortError e) {
        unread_echoes_ += written - got;
        if (e == PortError::kNoEcho) TakeOwed(true);
        return e;
    };
    auto deadline = Clock::now() + std::chrono::milliseconds(kEchoTimeoutMs);
    while (got < length) {
        // Never read past what was written: echo may be the buffer still being sent.
        const bool can_write = written < length && written - got < kWindow;
        pollfd p{fd_, static_cast<short>((written > got ? POLLIN : 0) | (can_write ? POLLOUT : 0)), 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return owed(PortError::kNoEcho);
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0) {
            if (errno == EINTR) continue;
            return owed(PortError::kIoError);
        }
        if (r == 0) return owed(PortError::kNoEcho);
        if ((p.revents & (POLLERR | POLLNVAL)) || ((p.revents & POLLHUP) && !(p.revents & POLLIN)))
            return owed(PortError::kIoError);
        if (p.revents & POLLOUT) {
            const size_t room = kWindow - (written - got);
            const size_t n = length - written < room ? length - written : room;
            const ssize_t w = ::write(fd_, out + written, n);
            if (w < 0 && errno != EAGAIN && errno != EINTR) return owed(PortError::kIoError);
            if (w > 0) written += static_cast<size_t>(w);
        }
        if (p.revents & POLLIN) {
            const ssize_t n = ::read(fd_, echo + got, written - got);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return owed(PortError::kIoError);
            if (n == 0) return owed(PortError::kIoError);
            if (n > 0) {
                got += static_cast<size_t>(n);
                deadline = Clock::now() + std::chrono::milliseconds(kEchoTimeoutMs);
            }
        }
    }
    return PortError::kNone;
}

}  // namespace skeinserial
#endif
