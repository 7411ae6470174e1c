// SPDX-License-Identifier: MIT
// The watch: a round of searches on the port every interval, its events handed to the outlets.
#include "watch_engine.h"

namespace zumf_tool::watch {

// Run() takes a round from its RoundTaker, lets the tracker turn it into events and passes these
// to the callbacks on its own thread. A skipped or failed round never reaches the tracker, so it
// adds no misses to a device. mutex_ guards the tracker against Present() from other threads and
// also pairs stop_ with the wait.
SearchRound SearchDevices(Session &session, const WatchOptions &options) {
    SearchRound round;
    SearchScope all = options.scope;
    // With alarm left set, this pass would list only alarming devices, and the others would count
    // as missing.
    all.alarm = false;
    ForEachDevice(session, all, [&](const RomCode &rom) {
        DeviceRecord device;
        device.rom = rom;
        device.family = FamilyTextJson(rom, ReadFamilyRecord(session), &device.family_line);
        round.present.push_back(device);
    });
    if (options.scope.alarm) {
        SearchScope alarming = options.scope;
        ForEachDevice(session, alarming, [&](const RomCode &rom) { round.alarming.insert(rom); });
    }
    return round;
}

RoundTaker SearchOwnSession(const Port &port, const WatchOptions &options) {
    return [port, options]() -> std::optional<SearchRound> {
        try {
            Session session(port);
            SearchRound round = SearchDevices(session, options);
            session.CheckSaved();
            return round;
        } catch (const Failure &failure) {
            if (PortBusy(failure)) return std::nullopt;
            throw;
        }
    };
}

Watcher::Watcher(const WatchOptions &options, RoundTaker take_round)
    : options_(options), take_round_(std::move(take_round)), tracker_(options.misses, options.scope.alarm) {}

void Watcher::Run() {
    bool failed = false;
    auto next_round = std::chrono::steady_clock::now();
    while (!stop_) {
        std::optional<SearchRound> round;
        try {
            round = take_round_();
            // A busy port proves nothing, so failed stays set until a round really succeeds.
            if (failed && round) {
                failed = false;
                if (on_notice_) on_notice_(PortNotice{true, "the port works again", WallClock::now()});
            }
        } catch (const Failure &failure) {
            if (!options_.keep_going) throw;
            if (!failed) {
                failed = true;
                if (on_notice_) on_notice_(PortNotice{false, failure.what(), WallClock::now()});
            }
        }
        if (round) {
            std::vector<Event> events;
            {
                // Released before the callbacks run, so one of them may call Present() or Stop()
                // without deadlock.
                std::lock_guard<std::mutex> lock(mutex_);
                events = tracker_.Update(*round, WallClock::now());
            }
            for (const Event &event : events)
                if (on_event_) on_event_(event);
        }
        if (on_round_) on_round_(round.has_value());
        // One schedule: a slow search shortens the wait after it rather than moving every later one.
        next_round += options_.interval;
        const auto now = std::chrono::steady_clock::now();
        // At 250 ms, a 100 ms round waits 150 ms; after a 600 ms round the next starts at once and
        // the missed slots are dropped.
        if (next_round < now) next_round = now;
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_until(lock, next_round, [this] { return stop_.load(); });
    }
}

void Watcher::Stop() {
    {
        // Without the lock, the notify could fall between Run()'s check of stop_ and its sleep,
        // and the stop would wait out the interval.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

std::vector<DeviceRecord> Watcher::Present() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tracker_.Present();
}

}  // namespace zumf_tool::watch
