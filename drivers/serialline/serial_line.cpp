// SPDX-License-Identifier: MIT
#include "serial_line.h"

#include <cstdio>
#include <cstring>

namespace skeinserial {

namespace {

// Carries bus traffic over serial ports and keeps one session per port number. Methods given a
// handle lock mutex_, resolve the handle with Find, then use the Locked helpers, which expect the
// mutex to be held already. Bytes become slots in BytesLocked, and SlotsLocked exchanges them for
// echoes. A failed exchange or bad echo is remembered in the port's fault until a good reset or a
// new session clears it. The mutex is not recursive, so a method holding it must not call another
// that locks it.
constexpr uint32_t kSessionCounterMask = 0x7FFFFF;  // keeps handles positive

int PortNumberOf(int32_t handle) { return handle & 0x0F; }

void Complain(int port_number, const std::string &path, const std::string &text) {
    std::fprintf(stderr, "skeinserial: port %d (%s): %s\n", port_number, path.c_str(), text.c_str());
}

}  // namespace

Driver &Driver::Instance() {
    static Driver driver;
    return driver;
}

// The low four bits pick the port, and the whole handle must then match, so a handle from an ended
// session is refused even after its port is reopened.
Driver::Port *Driver::Find(int32_t handle) {
    if (handle <= 0) return nullptr;
    Port &port = ports_[static_cast<size_t>(PortNumberOf(handle))];
    return port.open && port.handle == handle ? &port : nullptr;
}

// Reports a fault once, when it first shows; the result of the call that met it says the rest.
bool Driver::Fail(Port &port, PortError error) {
    // Returns false so that callers can write return Fail(...). The port number in the message
    // comes from port.handle, which must therefore be set before any line traffic.
    if (port.fault != error) Complain(PortNumberOf(port.handle), port.path, PortErrorText(error));
    port.fault = error;
    return false;
}

void Driver::Recover(Port &port) {
    if (port.fault != PortError::kNone) Complain(PortNumberOf(port.handle), port.path, "line answers again");
    port.fault = PortError::kNone;
}

int16_t Driver::ResetLocked(Port &port) {
    // A reset starts a new exchange with the devices: nothing left on the line belongs to it.
    port.serial.Drain();
    PortError e = port.serial.SetSpeed(LineSpeed::kReset);
    uint8_t echo = 0;
    if (e == PortError::kNone) e = port.serial.Exchange(&kResetByte, &echo, 1);
    if (e == PortError::kNone) e = port.serial.SetSpeed(LineSpeed::kSlots);
    ++port.traffic.round_trips;
    ++port.traffic.line_bytes;
    ++port.traffic.resets;
    if (e != PortError::kNone) {
        Fail(port, e);
        return result::kLineFault;
    }
    if (echo == 0x00) {
        port.serial.Resync();
        Fail(port, PortError::kShorted);
        return kResetFailed;
    }
    // A presence pulse can only pull bits low: a bit that was sent low and comes back high is noise.
    if (echo & static_cast<uint8_t>(~kResetByte)) {
        port.serial.Resync();
        Fail(port, PortError::kBadEcho);
        return result::kLineFault;
    }
    Recover(port);
    return echo == kResetByte ? kResetNoPresence : kResetPresence;
}

bool Driver::SlotsLocked(Port &port, const uint8_t *slots, uint8_t *bits, size_t count) {
    if (count == 0) return true;
    ++port.traffic.round_trips;
    port.traffic.line_bytes += count;
    port.traffic.slots += count;
    scratch_.resize(count);
    const PortError e = port.serial.Exchange(slots, scratch_.data(), count);
    if (e != PortError::kNone) return Fail(port, e);
    for (size_t i = 0; i < count; ++i) {
        // Devices only ever pull the line low; a 0 slot that reads high is not our line.
        if (slots[i] == kSlotZero && scratch_[i] != 0x00) {
            port.serial.Resync();  // the echoes after it may be just as wrong, or late ones
            return Fail(port, PortError::kBadEcho);
        }
        bits[i] = scratch_[i] == 0xFF ? 1 : 0;
    }
    return true;
}

// Each byte goes out as eight slots, lowest bit first: 0x05 starts FF 00 FF 00. Sending 0xFF reads
// a byte. The buffer is overwritten only after the whole exchange succeeds, so a fault leaves it
// as it was.
bool Driver::BytesLocked(Port &port, uint8_t *buffer, size_t length) {
    std::vector<uint8_t> slots(8 * length), bits(8 * length);
    for (size_t i = 0; i < length; ++i)
        for (int b = 0; b < 8; ++b) slots[8 * i + b] = ((buffer[i] >> b) & 1) ? kSlotOne : kSlotZero;
    if (!SlotsLocked(port, slots.data(), bits.data(), slots.size())) return false;
    for (size_t i = 0; i < length; ++i) {
        uint8_t v = 0;
        for (int b = 0; b < 8; ++b) v = static_cast<uint8_t>(v | (bits[8 * i + b] << b));
        buffer[i] = v;
    }
    return true;
}

int32_t Driver::StartSession(int port_number, int port_type) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port_number < 0 || port_number >= kPortCount || port_type < 0 || port_type > 15) return result::kStartFailed;
    Port &port = ports_[static_cast<size_t>(port_number)];
    if (port.open) return result::kBusy;
    const std::string path = LinePath(port_number);
    std::string detail;
    const PortError e = port.serial.Open(path, &detail);
    if (e != PortError::kNone) {
        Complain(port_number, path, std::string(PortErrorText(e)) + (detail.empty() ? "" : ": " + detail));
        return e == PortError::kInUse ? result::kBusy : result::kStartFailed;
    }
    // Cycles through 1 to 0x7FFFFF and skips 0, so a handle is never 0 or negative, the values
    // that report failure. Session 1 on port 3 with type 5 gives 0x153.
    sessions_ = (sessions_ % kSessionCounterMask) + 1;
    port.open = true;
    port.handle = static_cast<int32_t>(sessions_ << 8) | ((port_type & 0x0F) << 4) | port_number;
    port.port_type = port_type;
    port.path = path;
    // Cleared before the probe, or a fault left by an earlier session would silence the same
    // message now or announce a recovery.
    port.fault = PortError::kNone;
    // One reset proves the adapter is there: every line echoes it, with or without devices.
    const int16_t r = ResetLocked(port);
    if (r != kResetPresence && r != kResetNoPresence) {
        port.serial.Close();
        port.open = false;
        port.handle = 0;
        return result::kStartFailed;
    }
    return port.handle;
}

int16_t Driver::EndSession(int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return 0;
    port->serial.Close();
    port->open = false;
    port->handle = 0;
    return 1;
}

// The lock is released on return, so the answer can go stale; Search looks the handle up again
// under its own lock.
bool Driver::Valid(int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Find(handle) != nullptr;
}

// Sends nothing while no fault is recorded. After a fault it probes with a real reset pulse, which
// also reaches the devices on the bus.
int16_t Driver::PortSetup(int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return 0;
    if (port->fault == PortError::kNone) return 1;
    const int16_t r = ResetLocked(*port);
    return r == kResetPresence || r == kResetNoPresence ? 1 : 0;
}

int16_t Driver::TouchReset(int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    return ResetLocked(*port);
}

int16_t Driver::TouchByte(int32_t handle, int byte) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    uint8_t b = static_cast<uint8_t>(byte);
    if (!BytesLocked(*port, &b, 1)) return result::kLineFault;
    return b;
}

int16_t Driver::TouchBit(int32_t handle, int bit) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    const uint8_t slot = bit ? kSlotOne : kSlotZero;
    uint8_t read = 0;
    if (!SlotsLocked(*port, &slot, &read, 1)) return result::kLineFault;
    return read;
}

int16_t Driver::BlockStream(int32_t handle, uint8_t *buffer, int length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (length > kMaxBlock) return result::kBlockTooLong;
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    if (length <= 0 || !buffer) return static_cast<int16_t>(length);
    if (!BytesLocked(*port, buffer, static_cast<size_t>(length))) return result::kLineFault;
    return static_cast<int16_t>(length);
}

int16_t Driver::BlockIO(int32_t handle, uint8_t *buffer, int length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (length > kMaxBlock) return result::kBlockTooLong;
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    const int16_t r = ResetLocked(*port);
    // kResetFailed is 4, so the negative test below would miss it and a shorted line would be
    // reported as having no device.
    if (r == kResetFailed) return result::kLineFault;
    if (r < 0) return r;
    if (r != kResetPresence) return result::kNoDevice;
    // Checked after the reset, so an empty block still resets the bus, unlike in BlockStream.
    if (length <= 0 || !buffer) return static_cast<int16_t>(length);
    if (!BytesLocked(*port, buffer, static_cast<size_t>(length))) return result::kLineFault;
    return static_cast<int16_t>(length);
}

int16_t Driver::AdapterSpec(int32_t handle, void *record) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    if (!record) return result::kBadArgument;
    SkeinSerialAdapterSpec spec{};
    spec.version = SKEINSERIAL_ADAPTER_VERSION;
    spec.port_number = static_cast<uint8_t>(PortNumberOf(handle));
    spec.port_type = static_cast<uint8_t>(port->port_type);
    spec.speed = 0;
    spec.low_latency = port->serial.low_latency() ? 1 : 0;
    std::snprintf(spec.line, sizeof spec.line, "%s", port->path.c_str());
    // The record must have room for a whole SkeinSerialAdapterSpec; a path too long for its line
    // field was cut above.
    std::memcpy(record, &spec, sizeof spec);
    return 1;
}

// Looks up by port number, not handle, so counters can be read with no session open. They add up
// across sessions until TrafficClear.
bool Driver::Traffic(int port_number, SkeinSerialTraffic *out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port_number < 0 || port_number >= kPortCount || !out) return false;
    *out = ports_[static_cast<size_t>(port_number)].traffic;
    return true;
}

void Driver::TrafficClear() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Port &port : ports_) port.traffic = SkeinSerialTraffic{};
}

}  // namespace skeinserial
