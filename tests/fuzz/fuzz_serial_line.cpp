// SPDX-License-Identifier: MIT
// Fuzz target: the serial-line driver's handling of the echoes its line sends back. The driver's
// own code (resets, bit slots, bytes, blocks, its search) runs on a serial port whose every echo
// comes from the input; the port itself (SerialPort) is replaced by one that answers from it.
//
// Input: byte 0 holds flags (kWired: an echo is the byte sent with bits pulled low by the input,
// as a real line gives it; otherwise the input byte as is. kSpeedFails: changing the speed fails
// once the input's byte says so. kLateEchoes: each drain of the line takes bytes that waited on
// it), then the echo bytes, one per byte sent. When they run out the line is silent (no echo).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "net/rom_commands.h"
#include "skeinserial_control.h"
#include "zumf32.h"
#include "net/state_buffer.h"
#include "serial_line.h"

namespace skeinserial {

namespace {

enum Flags : uint8_t { kWired = 1, kSpeedFails = 2, kLateEchoes = 4 };
constexpr uint8_t kLateEchoMask = 7;

struct Line {
    const uint8_t *echo = nullptr;
    size_t left = 0;
    uint8_t flags = 0;
    bool open = false;
} g_line;

}  // namespace

PortError SerialPort::Open(const std::string &, std::string *) {
    fd_ = 0;
    have_saved_ = false;
    saved_termios_[0] = 0;
    g_line.open = true;
    return PortError::kNone;
}

void SerialPort::Close() {
    fd_ = -1;
    g_line.open = false;
}

bool SerialPort::is_open() const { return g_line.open; }

PortError SerialPort::SetSpeed(LineSpeed speed) {
    // A speed change fails when the next echo byte is 0xEE (and the input asks for it).
    if ((g_line.flags & kSpeedFails) && g_line.left > 0 && g_line.echo[0] == 0xEE) {
        ++g_line.echo;
        --g_line.left;
        return PortError::kSetupFailed;
    }
    speed_ = speed;
    return PortError::kNone;
}

// Late echoes (the input asks for them): the next byte's low bits say how many bytes waited on the
// line, which the drain takes away.
void SerialPort::Drain() {
    if (!(g_line.flags & kLateEchoes) || g_line.left == 0) return;
    const size_t late = std::min<size_t>(g_line.echo[0] & kLateEchoMask, g_line.left - 1) + 1;
    g_line.echo += late;
    g_line.left -= late;
    unread_echoes_ = 0;
}

// After an echo that did not match, the line gives up its late echoes the same way.
void SerialPort::Resync() { Drain(); }

PortError SerialPort::Exchange(const uint8_t *out, uint8_t *echo, size_t length) {
    if (!g_line.open) return PortError::kIoError;
    if (length > g_line.left) {
        g_line.left = 0;
        return PortError::kNoEcho;
    }
    for (size_t i = 0; i < length; ++i) {
        const uint8_t answer = g_line.echo[i];
        echo[i] = (g_line.flags & kWired) ? static_cast<uint8_t>(out[i] & answer) : answer;
    }
    g_line.echo += length;
    g_line.left -= length;
    return PortError::kNone;
}

}  // namespace skeinserial

namespace {

using namespace skeinserial;

constexpr int kPortNumber = 0;
constexpr int kPortType = 5;
constexpr int kBlockLength = 12;
constexpr int kSearchSteps = 3;
constexpr uint8_t kSkipRom = 0xCC;

// The driver names a line fault on stderr once per session, which under fuzzing is nearly every
// input: gigabytes of log. Its output goes to /dev/null while an input runs (a crash still leaves
// the input, and replaying it shows the report).
class QuietStderr {
  public:
    QuietStderr() {
        static const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        if (null_fd < 0 || saved_ < 0 || dup2(null_fd, STDERR_FILENO) < 0) zumf_fuzz::Fail("cannot quiet stderr");
    }
    ~QuietStderr() {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

  private:
    int saved_ = -1;
};

bool IsResetResult(int r) { return r == kResetPresence || r == kResetNoPresence || r == kResetFailed || r == result::kLineFault; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The line's device file comes from the registry: an empty one, not the user's.
    static const bool ready = [] {
        const std::string registry = zumf_fuzz::ScratchDir() + "/registry.reg";
        zumf_fuzz::WriteWholeFile(registry, std::string("Windows Registry Editor Version 5.00\n"));
        setenv("ZUMF32_REGISTRY", registry.c_str(), 1);
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    g_line.flags = data[0];
    g_line.echo = data + 1;
    g_line.left = size - 1;
    const bool wired = (g_line.flags & kWired) != 0;

    const QuietStderr quiet;
    Driver &driver = Driver::Instance();
    const int32_t handle = driver.StartSession(kPortNumber, kPortType);
    zumf_fuzz::ExpectCodeOrRange("StartSession", handle, 1, INT32_MAX, {result::kStartFailed});
    if (handle <= 0) return 0;

    const int reset = driver.TouchReset(handle);
    if (!IsResetResult(reset)) zumf_fuzz::Fail("TouchReset result", reset);
    const int byte = driver.TouchByte(handle, kSkipRom);
    zumf_fuzz::ExpectCodeOrRange("TouchByte", byte, 0, 255, {result::kLineFault});
    // A line only pulls bits low: what comes back of a written byte holds no bit it did not send.
    if (wired && byte >= 0 && (byte & ~kSkipRom)) zumf_fuzz::Fail("a byte read back bits that were not sent", byte);
    for (int bit = 0; bit <= 1; ++bit) {
        const int r = driver.TouchBit(handle, bit);
        zumf_fuzz::ExpectCodeOrRange("TouchBit", r, 0, 1, {result::kLineFault});
        if (wired && bit == 0 && r == 1) zumf_fuzz::Fail("a 0 slot read back as 1");
    }

    uint8_t block[kBlockLength];
    for (int i = 0; i < kBlockLength; ++i) block[i] = static_cast<uint8_t>(i ? 0xFF : kSkipRom);
    zumf_fuzz::ExpectCode("BlockIO", driver.BlockIO(handle, block, kBlockLength),
                          {kBlockLength, result::kLineFault, result::kNoDevice});
    zumf_fuzz::ExpectCode("BlockStream", driver.BlockStream(handle, block, kBlockLength),
                          {kBlockLength, result::kLineFault});
    zumf_fuzz::ExpectCode("BlockStream (too long)", driver.BlockStream(handle, block, kMaxBlock + 1),
                          {result::kBlockTooLong});

    uint8_t state[ZUMF_STATE_BUFFER_SIZE] = {};
    for (int command = 0; command < 2; ++command) {
        const uint8_t rom_command = command ? zumf::kAlarmSearchRom : zumf::kSearchRom;
        for (int step = 0; step < kSearchSteps; ++step) {
            const int r = driver.Search(handle, state, step == 0, step == 0, true, rom_command);
            zumf_fuzz::ExpectCode("Search", r, {0, 1, -1});
        }
    }
    zumf_fuzz::ExpectCode("PortSetup", driver.PortSetup(handle), {0, 1});
    SkeinSerialAdapterSpec spec{};
    zumf_fuzz::ExpectCode("AdapterSpec", driver.AdapterSpec(handle, &spec), {1});
    zumf_fuzz::ExpectCode("EndSession", driver.EndSession(handle), {1});
    return 0;
}
