// SPDX-License-Identifier: MIT
// The wrapper's process-wide state: the parent driver, the configuration in force, the counters,
// the random generators and, per session, what the device has seen of the current bus command
// (to recognise the write steps that a power cut counts).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fault_config.h"
#include "zumf32_driver.h"

namespace faultport {

// splitmix64: small, seedable, and the same sequence on every platform.
class Random {
  public:
    void Seed(uint64_t seed) { state_ = seed; }
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1): p = 1 always hits, p = 0 never.
    bool Chance(double p) { return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }

  private:
    uint64_t state_ = 0;
};

// Follows the bytes a device has received since the last reset, far enough to see a copy
// command finish: ROM command (0x55/0x69/0x33 + 8 bytes, or 0xCC/0x3C), then 0x55 or 0x5A with its 3
// authorisation bytes, or 0x55 with the key byte 0xA5. After the ROM of a family programmed by
// pulses (EPROM), 0x55 is that family's status write and not a copy.
class CopyTracker {
  public:
    void Reset() { step_ = Step::kRomCommand; }
    void Other() { step_ = Step::kIdle; }
    // True when this byte completes a copy command.
    bool Byte(uint8_t byte);
    // A key-form candidate (0x55 0xA5) that the next call settles: another byte means the 0xA5
    // was the first address byte of a 3-byte copy; anything else means the key copy is complete.
    bool KeyPending() const { return step_ == Step::kKeyPending; }

  private:
    enum class Step { kIdle, kRomCommand, kRomBytes, kFunction, kCopyFirst, kKeyPending, kCopyArgs };
    Step step_ = Step::kIdle;
    int remaining_ = 0;
    int family_ = -1;  // family of the ROM matched since the reset; -1 after a skip or none
    bool reads_rom_ = false;  // Read ROM: the ROM bytes sent are placeholders
};

struct Parent {
    void *module = nullptr;
    std::string path;
    // The parent's wrapped entries, named as in the entry list: Setup, TouchByte, ... The optional
    // ones may be null.
#define FAULTPORT_PARENT_FIELD(slot, id, name, kind, missing) FAULTPORT_IF_WRAPPED_##kind(QX##name##_fn name = nullptr;)
    ZUMF_DRIVER_ENTRIES(FAULTPORT_PARENT_FIELD)
#undef FAULTPORT_PARENT_FIELD
};

// What a fault rule decided for one call.
struct Verdict {
    bool fired = false;
    bool forward = true;
    int32_t result = 0;
};

class FaultState {
  public:
    static FaultState &Instance();

    std::mutex &mutex() { return mutex_; }

    int32_t Configure(const char *json);
    int64_t Count(const std::string &name);

    // Loads the configuration file of FAULTPORT_CONFIG once, when nothing configured the wrapper,
    // then the configured parent when it is not loaded yet; false (reason on stderr) without one.
    bool PrepareSession();
    const Parent &parent() const { return parent_; }
    bool has_parent() const { return parent_.module != nullptr; }

    // Counts a call of the entry.
    void Counted(int entry);
    // The first rule that fires for the call just counted (it counts as injected), or none.
    Verdict Decide(int entry);
    bool power_lost() const { return power_lost_; }

    // Reports what reached the device; each returns true when power is now lost. A pending key
    // copy is settled by the next call of the session (SettleBefore), before it is handled.
    bool SettleBefore(int32_t handle, bool is_byte);
    void SawReset(int32_t handle);
    void SawByte(int32_t handle, uint8_t byte);
    void SawOther(int32_t handle);
    void SawPulse(int32_t handle);
    void SawLevel(int32_t handle, int a, int b, int c);
    void SessionEnded(int32_t handle);

    // Read result with bits flipped at the configured rate; negative results pass unchanged.
    int16_t Flip(int16_t value, int bits);

  private:
    struct Session {
        CopyTracker copy;
        bool pullup = false;
    };

    void WriteStep();
    bool LoadParent(const std::string &path);

    std::mutex mutex_;
    bool configured_ = false;
    bool env_read_ = false;
    Config config_;
    Parent parent_;
    int64_t calls_[kEntryCount] = {};
    int64_t writes_ = 0;
    int64_t injected_ = 0;
    int64_t flipped_bits_ = 0;
    bool power_lost_ = false;
    std::vector<Random> rule_random_;
    std::vector<bool> rule_stuck_;  // a persistent probability rule that has fired
    Random flip_random_;
    std::map<int32_t, Session> sessions_;
};

}  // namespace faultport
