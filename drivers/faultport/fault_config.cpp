// SPDX-License-Identifier: MIT
#include "fault_config.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace faultport {

// Turns the JSON configuration text into a checked Config and maps entry names to their indexes.
// ParseConfig hands the parsed document to Parser, whose Parse goes down through FaultRule and
// Schedule to the checks for single values. A failed check returns false through Fail, which puts
// the reason in the caller's error string, and parsing stops at that first refusal. The result is
// built in a local Config and moved out only on success, so a refused text leaves the caller's
// Config as it was.
#define FAULTPORT_ENTRY_NAME(slot, id, name, kind, missing) FAULTPORT_IF_WRAPPED_##kind("QX" #name, )
// Built from the same list and filter as the Entry enum, so kEntryNames[kTouchByte] is
// "QXTouchByte". The order must stay the same in both, because one indexes the other.
const char *const kEntryNames[kEntryCount] = {ZUMF_DRIVER_ENTRIES(FAULTPORT_ENTRY_NAME)};
#undef FAULTPORT_ENTRY_NAME

// Matches the whole name with its QX prefix, case included, so "TouchByte" gives -1.
int EntryByName(const std::string &name) {
    for (int i = 0; i < kEntryCount; ++i)
        if (name == kEntryNames[i]) return i;
    return -1;
}

namespace {

using nlohmann::json;

// Every check below reports what it refused, with the key's path.
class Parser {
  public:
    explicit Parser(std::string *error) : error_(error) {}

    bool Fail(const std::string &where, const std::string &what) {
        *error_ = where + ": " + what;
        return false;
    }

    // The caller must have checked that this is an object, since only object iterators have a
    // key().
    bool OnlyKeys(const json &object, const std::string &where, std::initializer_list<const char *> keys) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool known = false;
            for (const char *k : keys) known = known || it.key() == k;
            if (!known) return Fail(where, "unknown key \"" + it.key() + "\"");
        }
        return true;
    }

    bool Integer(const json &value, const std::string &where, int64_t low, int64_t high, int64_t *out) {
        if (!value.is_number_integer()) return Fail(where, "must be an integer");
        // A value above INT64_MAX would not survive get<int64_t>, so unsigned values are compared
        // as unsigned first. The cast needs a non-negative high, which each caller here passes.
        if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(high))
            return Fail(where, "out of range");
        const int64_t v = value.get<int64_t>();
        if (v < low || v > high) return Fail(where, "must be from " + std::to_string(low) + " to " + std::to_string(high));
        *out = v;
        return true;
    }

    bool Seed(const json &value, const std::string &where, uint64_t *out) {
        // Among integers only a signed value below zero is refused. The full unsigned range
        // passes, up to 18446744073709551615, which Integer could not hold.
        if (!value.is_number_integer() || (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < 0))
            return Fail(where, "must be a non-negative integer");
        *out = value.get<uint64_t>();
        return true;
    }

    bool Probability(const json &value, const std::string &where, double *out) {
        if (!value.is_number()) return Fail(where, "must be a number");
        const double p = value.get<double>();
        // Written as a negation so that a NaN, which fails both comparisons, is refused too.
        if (!(p >= 0 && p <= 1)) return Fail(where, "must be from 0 to 1");
        *out = p;
        return true;
    }

    bool Bool(const json &value, const std::string &where, bool *out) {
        if (!value.is_boolean()) return Fail(where, "must be true or false");
        *out = value.get<bool>();
        return true;
    }

    // The schedule of a rule: "call" or "probability" [+ "seed"], either [+ "persistent"].
    bool Schedule(const json &object, const std::string &where, Rule *rule) {
        const bool by_call = object.contains("call"), by_chance = object.contains("probability");
        // Equal flags mean that both keys are present or neither is.
        if (by_call == by_chance) return Fail(where, "needs exactly one of \"call\" and \"probability\"");
        rule->by_call = by_call;
        if (by_call) {
            // OnlyKeys lets "seed" through for both kinds of rule, so the mismatch is caught here.
            if (object.contains("seed")) return Fail(where, "\"seed\" belongs to a \"probability\" rule");
            // Calls are numbered from 1, so a call of 0 could not match and is refused.
            if (!Integer(object["call"], where + ".call", 1, std::numeric_limits<int64_t>::max(), &rule->call))
                return false;
        }
        if (object.contains("persistent") && !Bool(object["persistent"], where + ".persistent", &rule->persistent))
            return false;
        if (by_call) return true;
        if (!Probability(object["probability"], where + ".probability", &rule->probability)) return false;
        // A missing seed keeps the Rule default of 0, so two unseeded rules draw from identical
        // sequences.
        return !object.contains("seed") || Seed(object["seed"], where + ".seed", &rule->seed);
    }

    bool FaultRule(const json &object, const std::string &where, Rule *rule) {
        if (!object.is_object()) return Fail(where, "must be an object");
        if (!OnlyKeys(object, where, {"entry", "call", "persistent", "probability", "seed", "result", "forward"}))
            return false;
        if (!object.contains("entry") || !object["entry"].is_string()) return Fail(where, "needs an \"entry\" name");
        // Resolved before the result is read, because the result's range and default depend on the
        // entry.
        rule->entry = EntryByName(object["entry"].get<std::string>());
        if (rule->entry < 0) return Fail(where + ".entry", "no such entry \"" + object["entry"].get<std::string>() + "\"");
        if (!Schedule(object, where, rule)) return false;
        // Session starts return 32 bits, every other entry 16.
        const bool wide = rule->entry == kExtendedStartSession;
        const int64_t low = wide ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int16_t>::min();
        const int64_t high = wide ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int16_t>::max();
        // Without a "result", a faulted reset reports 0 and other entries -1. The value stays in
        // 64 bits until Integer has checked it, so the cast below loses nothing: for QXTouchByte
        // 32767 passes and 32768 is refused.
        int64_t result = rule->entry == kTouchReset ? 0 : -1;
        if (object.contains("result") && !Integer(object["result"], where + ".result", low, high, &result)) return false;
        rule->result = static_cast<int32_t>(result);
        return !object.contains("forward") || Bool(object["forward"], where + ".forward", &rule->forward);
    }

    bool Parse(const json &doc, Config *config) {
        if (!doc.is_object()) return Fail("configuration", "must be a JSON object");
        if (!OnlyKeys(doc, "configuration",
                      {"parent", "faults", "lost_presence", "read_flip_rate", "read_flip_seed", "power_lost_after_writes"}))
            return false;
        if (!doc.contains("parent") || !doc["parent"].is_string() || doc["parent"].get<std::string>().empty())
            return Fail("parent", "must name the parent port driver");
        config->parent = doc["parent"].get<std::string>();
        if (doc.contains("faults")) {
            const json &faults = doc["faults"];
            if (!faults.is_array()) return Fail("faults", "must be an array");
            for (size_t i = 0; i < faults.size(); ++i) {
                Rule rule;
                // The index counts from zero, so an error in the second rule is reported under
                // "faults[1]".
                if (!FaultRule(faults[i], "faults[" + std::to_string(i) + "]", &rule)) return false;
                config->rules.push_back(rule);
            }
        }
        if (doc.contains("lost_presence")) {
            const json &lost = doc["lost_presence"];
            if (!lost.is_object()) return Fail("lost_presence", "must be an object");
            if (!OnlyKeys(lost, "lost_presence", {"call", "persistent", "probability", "seed"})) return false;
            Rule rule;
            // Shorthand for a fault on the reset entry that is not forwarded. It is appended after
            // the "faults" rules, and the first rule that fires answers, so an explicit reset
            // fault wins when both would fire.
            rule.entry = kTouchReset;
            rule.result = 0;
            if (!Schedule(lost, "lost_presence", &rule)) return false;
            config->rules.push_back(rule);
        }
        if (doc.contains("read_flip_rate") && !Probability(doc["read_flip_rate"], "read_flip_rate", &config->read_flip_rate))
            return false;
        if (doc.contains("read_flip_seed") && !Seed(doc["read_flip_seed"], "read_flip_seed", &config->read_flip_seed))
            return false;
        if (doc.contains("power_lost_after_writes") &&
            !Integer(doc["power_lost_after_writes"], "power_lost_after_writes", 0, std::numeric_limits<int64_t>::max(),
                     &config->power_lost_after_writes))
            return false;
        return true;
    }

  private:
    std::string *error_;
};

}  // namespace

bool ParseConfig(const char *text, Config *config, std::string *error) {
    if (!text) {
        *error = "configuration: no text";
        return false;
    }
    // The third argument turns exceptions off, so malformed text comes back as a discarded value
    // instead of a throw.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        *error = "configuration: not valid JSON";
        return false;
    }
    Config parsed;
    Parser parser(error);
    if (!parser.Parse(doc, &parsed)) return false;
    *config = std::move(parsed);
    return true;
}

}  // namespace faultport
