// SPDX-License-Identifier: MIT
// The events of a watch and the filter that makes them from rounds of searches: a device that is
// missing from one search (a bad contact) has not left until it has been missing several times.
// Plain data, no bus: the outlets (text, JSON Lines, a server's event stream, a broker) share it.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../common.h"

namespace zumf_tool::watch {

using WallClock = std::chrono::system_clock;

enum class EventKind { kArrived, kLeft, kAlarm, kAlarmCleared };
// "arrived", "left", "alarm", "alarm_cleared": the event's name in JSON and text.
const char *EventName(EventKind kind);

// A device as the search found it: its registration number and family texts (FamilyTextJson).
struct DeviceRecord {
    RomCode rom{};
    Json family = Json::object();
    std::string family_line;  // "PART  DESCRIPTION"
};

struct Event {
    EventKind kind = EventKind::kArrived;
    DeviceRecord device;
    WallClock::time_point time;
};

// {"schema": "zumf/1", "event", "rom", "time", "family": {...}}
Json EventJson(const Event &event);
// "TIME  EVENT  ROM  PART  DESCRIPTION"
std::string EventLine(const Event &event);
// ISO 8601 in UTC with milliseconds: 2027-01-03T00:01:02.345Z
std::string IsoUtc(WallClock::time_point time);

// What one round of searching saw.
struct SearchRound {
    std::vector<DeviceRecord> present;  // in search order
    std::set<RomCode> alarming;         // only when the alarm search is watched
};

// The flap filter: turns rounds into events. No bus, no clock of its own.
class PresenceTracker {
  public:
    PresenceTracker(int misses, bool alarm_watched) : misses_(misses), alarm_watched_(alarm_watched) {}
    // The events of the round, in this order: arrivals and raised alarms in search order, then
    // cleared alarms and departures in registration number order.
    std::vector<Event> Update(const SearchRound &round, WallClock::time_point now);
    // The devices reported present (arrived and not yet left), in registration number order.
    std::vector<DeviceRecord> Present() const;
    bool InAlarm(const RomCode &rom) const;

  private:
    struct Tracked {
        DeviceRecord device;
        int missed = 0;        // searches in a row without it
        bool alarm = false;    // alarm reported and not cleared
        int alarm_missed = 0;  // alarm searches in a row without it while it is present
    };
    int misses_;
    bool alarm_watched_;
    std::map<RomCode, Tracked> tracked_;
};

}  // namespace zumf_tool::watch
