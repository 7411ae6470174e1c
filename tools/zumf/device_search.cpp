// SPDX-License-Identifier: MIT
// The search walk over a port's devices and the family texts of a found device.
#include "device_search.h"

#include <set>

namespace zumf_tool {

namespace {

// A search that never ends (a bus changing under it) is cut off here.
constexpr size_t kMaxDevices = 4096;

}  // namespace

void ForEachDevice(Session &session, const SearchScope &scope, const std::function<void(const RomCode &)> &found) {
    const int32_t h = session.handle();
    uint8_t *st = session.state();
    auto first = scope.alarm ? QXFirstAlarm : QXFirst;
    auto next = scope.alarm ? QXNextAlarm : QXNext;
    const char *next_name = scope.alarm ? "QXNextAlarm" : "QXNext";

    int16_t r;
    const char *call;
    if (scope.family >= 0) {
        r = QXFamilySearchSetup(h, st, static_cast<int16_t>(scope.family));
        if (r != 1) throw Failure::Result(r, ZUMF_LAYER_NET, "QXFamilySearchSetup");
        r = next(h, st);
        call = next_name;
    } else {
        r = first(h, st);
        call = scope.alarm ? "QXFirstAlarm" : "QXFirst";
    }
    std::set<RomCode> seen;
    while (r == 1 && seen.size() < kMaxDevices) {
        const RomCode rom = session.Current();
        // The search continues past the family it was set up for; stop where it changes.
        if (scope.family >= 0 && rom[0] != scope.family) break;
        if (!seen.insert(rom).second) break;  // the search came round again
        found(rom);
        r = next(h, st);
        call = next_name;
    }
    if (r < 0) throw Failure::Result(r, ZUMF_LAYER_NET, call);
}

Json FamilyTextJson(const RomCode &rom, const FamilyRecord &record, std::string *line) {
    Json family = {{"family", Hex(rom.data(), 1)}};
    if (record.result == 1) {
        const FamilyText text = SplitFamilyText(record.text);
        family["part"] = text.part;
        family["alternate"] = text.alternate;
        family["description"] = text.description;
        family["text"] = record.text;
        if (line) *line = text.part + "  " + text.description;
    } else {
        // A family the library does not list has no family text: its text keys are null.
        family["part"] = nullptr;
        family["alternate"] = nullptr;
        family["description"] = "family not listed";
        family["text"] = nullptr;
        if (line) *line = "?  family not listed";
    }
    return family;
}

}  // namespace zumf_tool
