// SPDX-License-Identifier: MIT
// The walk over the devices of a port that `search` and `watch` share, and a device's family
// texts as their JSON output shows them.
#pragma once

#include <functional>

#include "common.h"
#include "session.h"

namespace zumf_tool {

// What a search takes part in: every device or only those in an alarm state, of every family
// (family < 0) or one.
struct SearchScope {
    bool alarm = false;
    int family = -1;
};

// Walks the devices of the scope on the session; found is called with each device selected as the
// current one (QXRom), in search order, each device once. A library failure throws.
void ForEachDevice(Session &session, const SearchScope &scope, const std::function<void(const RomCode &)> &found);

// The family's texts of a device's record ({"family", "part", "alternate", "description", "text"}),
// with null texts and "family not listed" for a family the library does not list; line is the
// text output's "PART  DESCRIPTION".
Json FamilyTextJson(const RomCode &rom, const FamilyRecord &record, std::string *line = nullptr);

}  // namespace zumf_tool
