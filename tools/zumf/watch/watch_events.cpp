// SPDX-License-Identifier: MIT
// Event names, their JSON and text forms, and the flap filter.
#include "watch_events.h"

#include <cstdio>
#include <ctime>

namespace zumf_tool::watch {

const char *EventName(EventKind kind) {
    switch (kind) {
        case EventKind::kArrived: return "arrived";
        case EventKind::kLeft: return "left";
        case EventKind::kAlarm: return "alarm";
        case EventKind::kAlarmCleared: return "alarm_cleared";
    }
    return "arrived";
}

std::string IsoUtc(WallClock::time_point time) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(since_epoch.count() / 1000);
    const int millis = static_cast<int>(since_epoch.count() % 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];  // room for any year the compiler can imagine
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

Json EventJson(const Event &event) {
    return {{"schema", "zumf/1"},
            {"event", EventName(event.kind)},
            {"rom", RomHex(event.device.rom)},
            {"time", IsoUtc(event.time)},
            {"family", event.device.family}};
}

std::string EventLine(const Event &event) {
    char name[16];
    std::snprintf(name, sizeof name, "%-13s", EventName(event.kind));  // the longest: alarm_cleared
    return IsoUtc(event.time) + "  " + name + "  " + RomHex(event.device.rom) + "  " + event.device.family_line;
}

std::vector<Event> PresenceTracker::Update(const SearchRound &round, WallClock::time_point now) {
    std::vector<Event> events;
    auto emit = [&](EventKind kind, const DeviceRecord &device) { events.push_back(Event{kind, device, now}); };
    std::set<RomCode> seen;
    for (const DeviceRecord &device : round.present) {
        seen.insert(device.rom);
        auto [it, arrived] = tracked_.try_emplace(device.rom);
        Tracked &t = it->second;
        t.device = device;
        t.missed = 0;
        if (arrived) emit(EventKind::kArrived, device);
        if (!alarm_watched_) continue;
        // An alarm is raised at once; it is cleared, like a departure, only after the device has
        // been missing from the alarm search several times in a row while the search finds it.
        if (round.alarming.count(device.rom)) {
            t.alarm_missed = 0;
            if (!t.alarm) {
                t.alarm = true;
                emit(EventKind::kAlarm, device);
            }
        } else if (t.alarm && ++t.alarm_missed >= misses_) {
            t.alarm = false;
            t.alarm_missed = 0;
            emit(EventKind::kAlarmCleared, device);
        }
    }
    for (auto it = tracked_.begin(); it != tracked_.end();) {
        if (seen.count(it->first) || ++it->second.missed < misses_) {
            ++it;
            continue;
        }
        // A device that leaves takes its alarm with it: "left" says all.
        emit(EventKind::kLeft, it->second.device);
        it = tracked_.erase(it);
    }
    return events;
}

std::vector<DeviceRecord> PresenceTracker::Present() const {
    std::vector<DeviceRecord> present;
    for (const auto &[rom, t] : tracked_) present.push_back(t.device);
    return present;
}

bool PresenceTracker::InAlarm(const RomCode &rom) const {
    auto it = tracked_.find(rom);
    return it != tracked_.end() && it->second.alarm;
}

}  // namespace zumf_tool::watch
