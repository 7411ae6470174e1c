// SPDX-License-Identifier: MIT
// The port driver entries of the fault-injecting driver. Each call is counted, then answered by
// the power cut or a fault rule, or forwarded to the parent driver's entry of the same name. Only
// low-level entries are exported, so the library's own search, selection, block transfers,
// packets and programming send every reset, bit and byte through here.
#include <cstring>
#include <mutex>

#include "fault_state.h"
#include "faultport_control.h"
#include "zumf32_driver.h"

#define FAULTPORT_ENTRY extern "C" __attribute__((visibility("default")))

using faultport::FaultState;
using faultport::Verdict;

namespace {

constexpr int16_t kInvalidSession = -200;
constexpr int16_t kNotSupported = -3;
constexpr int32_t kStartFailed = -1;
constexpr char kVersionText[] = "faultport 1.0 (fault-injecting port driver)";

FaultState &State() { return FaultState::Instance(); }

// A call that reaches the parent only when no rule answers it (or the rule forwards it); the
// rule's result replaces the parent's. `forward` runs the parent's entry.
template <typename Forward>
int16_t Through(const Verdict &v, Forward forward) {
    if (v.fired && !v.forward) return static_cast<int16_t>(v.result);
    const int16_t r = forward();
    return v.fired ? static_cast<int16_t>(v.result) : r;
}

// Entries without bus traffic: counted, rules applied, forwarded to the entry `pick` takes from
// the parent.
template <typename Pick, typename... Args>
int16_t Plain(int entry, Pick pick, Args... args) {
    std::lock_guard<std::mutex> lock(State().mutex());
    FaultState &s = State();
    s.Counted(entry);
    const Verdict v = s.Decide(entry);
    if (!s.has_parent()) return v.fired ? static_cast<int16_t>(v.result) : kInvalidSession;
    const auto parent_entry = pick(s.parent());
    return Through(v, [&] { return parent_entry ? parent_entry(args...) : kNotSupported; });
}

}  // namespace

FAULTPORT_ENTRY int32_t FaultPortConfigure(const char *json) {
    std::lock_guard<std::mutex> lock(State().mutex());
    return State().Configure(json);
}

FAULTPORT_ENTRY int64_t FaultPortCount(const char *name) {
    std::lock_guard<std::mutex> lock(State().mutex());
    return name ? State().Count(name) : -1;
}

FAULTPORT_ENTRY int32_t QXAPI QXExtendedStartSession(int16_t port_number, int16_t port_type, int32_t *options) {
    std::lock_guard<std::mutex> lock(State().mutex());
    FaultState &s = State();
    const bool ready = s.PrepareSession();  // may read FAULTPORT_CONFIG, which zeroes the counters
    s.Counted(faultport::kExtendedStartSession);
    const Verdict v = s.Decide(faultport::kExtendedStartSession);
    if (v.fired && !v.forward) return v.result;
    if (!ready) return kStartFailed;
    const int32_t handle = s.parent().ExtendedStartSession(port_number, port_type, options);
    if (handle > 0) s.SawOther(handle);
    return v.fired ? v.result : handle;
}

FAULTPORT_ENTRY int16_t QXAPI QXEndSession(int32_t handle) {
    std::lock_guard<std::mutex> lock(State().mutex());
    FaultState &s = State();
    s.Counted(faultport::kEndSession);
    s.SettleBefore(handle, false);
    const Verdict v = s.Decide(faultport::kEndSession);
    if (!s.has_parent()) return v.fired ? static_cast<int16_t>(v.result) : kInvalidSession;
    return Through(v, [&] {
        const int16_t r = s.parent().EndSession(handle);
        s.SessionEnded(handle);
        return r;
    });
}

FAULTPORT_ENTRY int16_t QXAPI QXValidSession(int32_t handle) {
    return Plain(faultport::kValidSession, [](const faultport::Parent &p) { return p.ValidSession; }, handle);
}

FAULTPORT_ENTRY int16_t QXAPI QXPortSetup(int32_t handle) {
    return Plain(faultport::kPortSetup, [](const faultport::Parent &p) { return p.PortSetup; }, handle);
}

FAULTPORT_ENTRY int16_t QXAPI QXSetup(int32_t handle) {
    return Plain(faultport::kSetup, [](const faultport::Parent &p) { return p.Setup; }, handle);
}

FAULTPORT_ENTRY int16_t QXAPI QXClose(int32_t handle) {
    return Plain(faultport::kClose, [](const faultport::Parent &p) { return p.Close; }, handle);
}

FAULTPORT_ENTRY int16_t QXAPI QXLine(int32_t handle, int32_t value) {
    return Plain(faultport::kLine, [](const faultport::Parent &p) { return p.Line; }, handle, value);
}

FAULTPORT_ENTRY int16_t QXAPI QXGetAdapterSpec(int32_t handle, void *record) {
    return Plain(faultport::kGetAdapterSpec, [](const faultport::Parent &p) { return p.GetAdapterSpec; }, handle,
                 record);
}

FAULTPORT_ENTRY int16_t QXAPI QXGetVersion(char *text) {
    std::lock_guard<std::mutex> lock(State().mutex());
    FaultState &s = State();
    s.Counted(faultport::kGetVersion);
    const Verdict v = s.Decide(faultport::kGetVersion);
    return Through(v, [&]() -> int16_t {
        if (s.has_parent()) return s.parent().GetVersion(text);
        if (!text) return 0;
        std::memcpy(text, kVersionText, sizeof kVersionText);
        return 1;
    });
}

FAULTPORT_ENTRY int16_t QXAPI QXTouchReset(int32_t handle) {
    std::lock_guard<std::mutex> lock(State().mutex());
    FaultState &s = State();
    s.Counted(faultport::kTouchReset);
    if (s.SettleBefore(handle, false)) return 0;  // no power: nobody answers
    const Verdict v = s.Decide(faultport::kTouchReset);
    if (!s.has_parent()) return v.fired ? static_cast<int16_t>(v.result) : kInvalidSession;
    return Through(v, [&] {
        const int16_t r = s.parent().TouchReset(handle);
        s.SawReset(handle);
        return r;
    });
}

FAULTPORT_ENTRY int16_t QXAPI QXTouchByte(int32_t handle, int16_t byte) {
    std::lock_guard<std::mutex> lock(State().mutex());
    FaultState &s = State();
    s.Counted(faultport::kTouchByte);
    if (s.SettleBefore(handle, true)) return 0xFF;  // no power: the line stays high
    const Verdict v = s.Decide(faultport::kTouchByte);
    if (!s.has_parent()) return v.fired ? static_cast<int16_t>(v.result) : kInvalidSession;
    if (v.fired && !v.forward) return static_cast<int16_t>(v.result);
    const int16_t r = s.parent().TouchByte(handle, byte);
    s.SawByte(handle, static_cast<uint8_t>(byte));
    return v.fired ? static_cast<int16_t>(v.result) : s.Flip(r, 8);
}

FAULTPORT_ENTRY int16_t QXAPI QXTouchBit(int32_t handle, int16_t bit) {
    std::lock_guard<std::mutex> lock(State().mutex());
    FaultState &s = State();
    s.Counted(faultport::kTouchBit);
    if (s.SettleBefore(handle, false)) return 1;
    const Verdict v = s.Decide(faultport::kTouchBit);
    if (!s.has_parent()) return v.fired ? static_cast<int16_t>(v.result) : kInvalidSession;
    if (v.fired && !v.forward) return static_cast<int16_t>(v.result);
    const int16_t r = s.parent().TouchBit(handle, bit);
    s.SawOther(handle);
    return v.fired ? static_cast<int16_t>(v.result) : s.Flip(r, 1);
}

FAULTPORT_ENTRY int16_t QXAPI QXProgramPulse(int32_t handle) {
    std::lock_guard<std::mutex> lock(State().mutex());
    FaultState &s = State();
    s.Counted(faultport::kProgramPulse);
    if (s.SettleBefore(handle, false)) return 1;  // no power: the pulse does nothing
    const Verdict v = s.Decide(faultport::kProgramPulse);
    if (!s.has_parent()) return v.fired ? static_cast<int16_t>(v.result) : kInvalidSession;
    return Through(v, [&]() -> int16_t {
        if (!s.parent().ProgramPulse) return kNotSupported;
        const int16_t r = s.parent().ProgramPulse(handle);
        if (r >= 0) s.SawPulse(handle);
        return r;
    });
}

FAULTPORT_ENTRY int16_t QXAPI QXSkeinLevel(int32_t handle, int16_t a, int16_t b, int16_t c) {
    std::lock_guard<std::mutex> lock(State().mutex());
    FaultState &s = State();
    s.Counted(faultport::kSkeinLevel);
    if (s.SettleBefore(handle, false)) return b;  // no power to switch; reported as done
    const Verdict v = s.Decide(faultport::kSkeinLevel);
    if (!s.has_parent()) return v.fired ? static_cast<int16_t>(v.result) : kInvalidSession;
    return Through(v, [&]() -> int16_t {
        if (!s.parent().SkeinLevel) return kNotSupported;
        const int16_t r = s.parent().SkeinLevel(handle, a, b, c);
        if (r >= 0) s.SawLevel(handle, a, b, c);
        return r;
    });
}

FAULTPORT_ENTRY int16_t QXAPI QXSkeinCom(int32_t handle, int16_t operation, int16_t value) {
    std::lock_guard<std::mutex> lock(State().mutex());
    FaultState &s = State();
    s.Counted(faultport::kSkeinCom);
    // No power: a speed change is answered as done and never reaches the parent. A speed change
    // is no traffic for the devices: the command being followed goes on (overdrive Match ROM
    // switches speed between the command byte and the ROM bytes).
    if (operation != 1 && s.power_lost()) return value;
    const Verdict v = s.Decide(faultport::kSkeinCom);
    if (!s.has_parent()) return v.fired ? static_cast<int16_t>(v.result) : kInvalidSession;
    return Through(v, [&]() -> int16_t {
        return s.parent().SkeinCom ? s.parent().SkeinCom(handle, operation, value) : kNotSupported;
    });
}
