// SPDX-License-Identifier: MIT
#include "fault_state.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace faultport {

namespace {

// Families whose memory is programmed by pulses: a 0x55 after their ROM is the status-memory
// write command, not a copy.
bool ProgrammedByPulses(uint8_t family) {
    // The mask drops the top bit, so 0x89 is treated like 0x09.
    switch (family & 0x7F) {
        case 0x09:
        case 0x0B:
        case 0x0F:
        case 0x11:
        case 0x12:
        case 0x13:
            return true;
        default:
            return false;
    }
}

void Complain(const std::string &message) { std::fprintf(stderr, "faultport: %s\n", message.c_str()); }

// Leaves *out null when the module lacks the name, so a missing optional entry stays null in
// Parent.
template <typename Fn>
bool Resolve(void *module, const char *name, Fn *out) {
    *out = reinterpret_cast<Fn>(dlsym(module, name));
    return *out != nullptr;
}

}  // namespace

// Moves at most one step per byte. After a reset, the bytes 0xCC 0x55 0x01 0x02 0x03 return true
// on the last one; 0xCC 0x55 0xA5 returns false and waits in kKeyPending for the next call to
// settle it.
bool CopyTracker::Byte(uint8_t byte) {
    switch (step_) {
        case Step::kIdle:
            return false;
        case Step::kRomCommand:
            if (byte == 0x55 || byte == 0x69) {
                step_ = Step::kRomBytes;
                remaining_ = 8;
                family_ = -1;
                reads_rom_ = false;
            } else if (byte == 0x33) {  // Read ROM: the 8 bytes come from the device
                step_ = Step::kRomBytes;
                remaining_ = 8;
                family_ = -1;
                reads_rom_ = true;
            } else if (byte == 0xCC || byte == 0x3C) {
                // No ROM bytes follow these commands. Reset changes only the step, so a family
                // left from an earlier command has to be cleared here.
                step_ = Step::kFunction;
                family_ = -1;
            } else {
                step_ = Step::kIdle;
            }
            return false;
        case Step::kRomBytes:
            // remaining_ is 8 only for the first ROM byte, which holds the family code.
            if (remaining_ == 8 && !reads_rom_) family_ = byte;
            if (--remaining_ == 0) step_ = Step::kFunction;
            return false;
        case Step::kFunction:
            if (byte == 0x55 && !(family_ >= 0 && ProgrammedByPulses(static_cast<uint8_t>(family_)))) {
                step_ = Step::kCopyFirst;
            } else if (byte == 0x5A) {
                step_ = Step::kCopyArgs;
                remaining_ = 3;
            } else {
                step_ = Step::kIdle;
            }
            return false;
        case Step::kCopyFirst:
            if (byte == 0xA5) {
                step_ = Step::kKeyPending;
            } else {
                // This byte was already the first of the three, so two remain; after 0x5A none has
                // been seen yet and the count starts at 3.
                step_ = Step::kCopyArgs;
                remaining_ = 2;
            }
            return false;
        case Step::kKeyPending:  // the 0xA5 was an address byte: this is the second of three
            step_ = Step::kCopyArgs;
            remaining_ = 1;
            return false;
        case Step::kCopyArgs:
            if (--remaining_ > 0) return false;
            // Idle until the next reset, so further bytes cannot count the same copy twice.
            step_ = Step::kIdle;
            return true;
    }
    return false;
}

FaultState &FaultState::Instance() {
    static FaultState state;
    return state;
}

int32_t FaultState::Configure(const char *json) {
    Config parsed;
    std::string error;
    if (!ParseConfig(json, &parsed, &error)) {
        Complain(error + "; the previous configuration stays");
        return 0;
    }
    // Reached only with a valid text. The parent is not loaded here but in PrepareSession, and the
    // bus state of open sessions is kept.
    config_ = std::move(parsed);
    configured_ = true;
    for (int64_t &c : calls_) c = 0;
    writes_ = injected_ = flipped_bits_ = 0;
    power_lost_ = false;
    // Both vectors run parallel to config_.rules, and Decide indexes them by rule. Reseeding makes
    // the same configuration repeat its decisions for the same sequence of calls.
    rule_random_.assign(config_.rules.size(), Random());
    rule_stuck_.assign(config_.rules.size(), false);
    for (size_t i = 0; i < config_.rules.size(); ++i) rule_random_[i].Seed(config_.rules[i].seed);
    flip_random_.Seed(config_.read_flip_seed);
    return 1;
}

int64_t FaultState::Count(const std::string &name) {
    const int entry = EntryByName(name);
    if (entry >= 0) return calls_[entry];
    if (name == "writes") return writes_;
    if (name == "injected") return injected_;
    if (name == "flipped_bits") return flipped_bits_;
    if (name == "power_lost") return power_lost_ ? 1 : 0;
    return -1;
}

bool FaultState::LoadParent(const std::string &path) {
    // RTLD_NOW makes unresolved functions fail the load here and not in a later call. RTLD_LOCAL
    // keeps the parent's QX names, which the wrapper exports too, out of the global symbol lookup.
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        // dlerror clears its message once read and can return null, so it is called once and its
        // result kept.
        const char *why = dlerror();
        Complain("cannot load the parent driver " + path + ": " + (why ? why : "unknown reason"));
        return false;
    }
    Parent p;
    p.module = module;
    p.path = path;
    bool complete = true;
// Resolve is the left operand of ||, so it runs for optional entries as well; only a missing
// required entry makes complete false.
#define FAULTPORT_RESOLVE(slot, id, name, kind, missing) \
    FAULTPORT_IF_WRAPPED_##kind(complete &= Resolve(module, "QX" #name, &p.name) || !FAULTPORT_IS_REQUIRED_##kind;)
    ZUMF_DRIVER_ENTRIES(FAULTPORT_RESOLVE)
#undef FAULTPORT_RESOLVE
    if (!complete) {
        Complain("the parent driver " + path + " lacks a required entry");
        // parent_ has not been assigned yet, so an earlier parent stays in place.
        dlclose(module);
        return false;
    }
    // A parent replaced by a later configuration stays loaded: its sessions may still be open.
    parent_ = p;
    return true;
}

bool FaultState::PrepareSession() {
    if (!configured_ && !env_read_) {
        // Set before the file is tried, so an unreadable or malformed file is not tried again by
        // later sessions.
        env_read_ = true;
        if (const char *file = std::getenv("FAULTPORT_CONFIG"); file && *file) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                Complain(std::string("cannot read FAULTPORT_CONFIG file ") + file);
            } else {
                std::stringstream text;
                text << in.rdbuf();
                Configure(text.str().c_str());
            }
        }
    }
    if (config_.parent.empty()) {
        Complain("no parent driver configured (FaultPortConfigure or FAULTPORT_CONFIG)");
        return false;
    }
    // A new configuration that names the same path keeps the loaded module; a different path loads
    // another.
    if (parent_.module && parent_.path == config_.parent) return true;
    return LoadParent(config_.parent);
}

void FaultState::Counted(int entry) { ++calls_[entry]; }

Verdict FaultState::Decide(int entry) {
    Verdict v;
    for (size_t i = 0; i < config_.rules.size(); ++i) {
        const Rule &rule = config_.rules[i];
        if (rule.entry != entry) continue;
        // Counted must run before Decide, so n is 1 for the first call. A rule with call 3 fires
        // on the third call alone, or with persistent on the third and each later one.
        const int64_t n = calls_[entry];
        const bool fires = rule.by_call ? (n == rule.call || (rule.persistent && n > rule.call))
                                        : (rule_stuck_[i] || rule_random_[i].Chance(rule.probability));
        if (!fires) continue;
        // Only probability rules read this flag: once it is set they fire without drawing another
        // number.
        if (rule.persistent) rule_stuck_[i] = true;
        ++injected_;
        v.fired = true;
        v.forward = rule.forward;
        v.result = rule.result;
        // Later rules are not examined, so their generators do not advance on this call.
        return v;
    }
    return v;
}

void FaultState::WriteStep() {
    ++writes_;
    // With a limit of 2, the second write step sets the flag, which stays set until the next
    // Configure. The first test keeps a limit of 0 from cutting power at the first write.
    if (config_.power_lost_after_writes > 0 && writes_ >= config_.power_lost_after_writes) power_lost_ = true;
}

bool FaultState::SettleBefore(int32_t handle, bool is_byte) {
    auto it = sessions_.find(handle);
    // A byte call is left to SawByte, which takes the 0xA5 as an address byte. Any other call
    // proves the key copy complete, so its write step is counted before the power state is
    // returned.
    if (!is_byte && it != sessions_.end() && it->second.copy.KeyPending()) {
        it->second.copy.Other();
        WriteStep();
    }
    return power_lost_;
}

void FaultState::SawReset(int32_t handle) {
    Session &s = sessions_[handle];
    s.copy.Reset();
    s.pullup = false;
}

void FaultState::SawByte(int32_t handle, uint8_t byte) {
    Session &s = sessions_[handle];
    s.pullup = false;
    if (s.copy.Byte(byte)) WriteStep();
}

void FaultState::SawOther(int32_t handle) {
    Session &s = sessions_[handle];
    s.copy.Other();
    s.pullup = false;
}

void FaultState::SawPulse(int32_t handle) {
    // Ends any command being followed, so the pulse counts as exactly one write step.
    SawOther(handle);
    WriteStep();
}

void FaultState::SawLevel(int32_t handle, int a, int b, int c) {
    Session &s = sessions_[handle];
    if (a != 0 || c != 0) return;
    // Only the change to a raised pull-up counts: a repeated b of 1 adds nothing until b of 0, a
    // reset, a byte or another operation has cleared the flag.
    if (b == 1 && !s.pullup) {
        s.pullup = true;
        WriteStep();
    } else if (b == 0) {
        s.pullup = false;
    }
}

// A handle that is used again starts with a fresh tracker and no pull-up.
void FaultState::SessionEnded(int32_t handle) { sessions_.erase(handle); }

int16_t FaultState::Flip(int16_t value, int bits) {
    // Negative values are passed on whole, and these early returns draw no number, so the flip
    // sequence does not advance.
    if (value < 0 || config_.read_flip_rate <= 0) return value;
    int flipped = value;
    for (int i = 0; i < bits; ++i) {
        // Each of the low bits gets its own draw: with bits 8, a single hit at i = 0 turns 0x0F
        // into 0x0E.
        if (flip_random_.Chance(config_.read_flip_rate)) {
            flipped ^= 1 << i;
            ++flipped_bits_;
        }
    }
    return static_cast<int16_t>(flipped);
}

}  // namespace faultport
