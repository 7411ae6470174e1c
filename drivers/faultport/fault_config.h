// SPDX-License-Identifier: MIT
// The wrapper's configuration: parsed from JSON into rules, read flips and the power cut.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zumf32_driver.h"

namespace faultport {

// The port driver entries the wrapper exports and forwards: the required and optional (low-level)
// entries of the driver entry list, in slot order. Its tokens pass through FAULTPORT_IF_WRAPPED_<kind>.
#define FAULTPORT_IF_WRAPPED_REQUIRED(...) __VA_ARGS__
#define FAULTPORT_IF_WRAPPED_OPTIONAL(...) __VA_ARGS__
#define FAULTPORT_IF_WRAPPED_FALLBACK(...)
#define FAULTPORT_IF_WRAPPED_UNUSED(...)
#define FAULTPORT_IS_REQUIRED_REQUIRED true
#define FAULTPORT_IS_REQUIRED_OPTIONAL false

#define FAULTPORT_ENTRY_ENUMERATOR(slot, id, name, kind, missing) FAULTPORT_IF_WRAPPED_##kind(k##name, )
enum Entry : int { ZUMF_DRIVER_ENTRIES(FAULTPORT_ENTRY_ENUMERATOR) kEntryCount };
#undef FAULTPORT_ENTRY_ENUMERATOR

extern const char *const kEntryNames[kEntryCount];
// Entry of a name, or -1.
int EntryByName(const std::string &name);

struct Rule {
    int entry = kTouchByte;
    bool by_call = true;     // the call-th call (persistent: and every later one) ...
    int64_t call = 0;
    bool persistent = false;
    double probability = 0;  // ... or each call with this probability (persistent: and, once one
                             // fired, every later call)
    uint64_t seed = 0;
    int32_t result = -1;     // what the caller gets instead
    bool forward = false;    // the parent still sees the call
};

struct Config {
    std::string parent;
    std::vector<Rule> rules;  // in order; the first that fires answers the call
    double read_flip_rate = 0;
    uint64_t read_flip_seed = 0;
    int64_t power_lost_after_writes = 0;  // 0: never
};

// Parses the JSON text; false with the reason in *error for anything malformed.
bool ParseConfig(const char *text, Config *config, std::string *error);

}  // namespace faultport
