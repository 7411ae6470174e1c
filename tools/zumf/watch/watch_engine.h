// SPDX-License-Identifier: MIT
// Watching a port for devices that come and go: a search every interval on a session of its own
// (so other programs get the port between searches), a filter that reports a departure only after
// a device has been missed in several searches in a row, and the events as `--json` shows them.
//
// For an outlet (the `watch` command, a server's event stream, a broker):
//   Watcher watcher(options, SearchOwnSession(port, options));
//   watcher.OnEvent([](const Event &e) { ... });        // called on Run()'s thread, in order
//   watcher.OnPortNotice([](const PortNotice &n) { ... });
//   std::thread t([&] { watcher.Run(); });  ...  watcher.Stop(); t.join();
// A callback must not block for long: the next search waits for it. EventHub (event_hub.h) gives
// each reader its own bounded queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "../device_search.h"
#include "../session.h"
#include "watch_events.h"

namespace zumf_tool::watch {

struct WatchOptions {
    SearchScope scope;       // scope.alarm: also watch the alarm search
    std::chrono::milliseconds interval{250};
    int misses = 2;          // searches in a row a device must be missing from before it has left
    bool keep_going = false;  // a failing port is retried instead of ending Run()
};
constexpr int kMaxMisses = 1000;
constexpr std::chrono::milliseconds kMinInterval{1}, kMaxInterval{24 * 3600 * 1000};

// One round on the session: the search of the scope, and with scope.alarm the alarm search.
SearchRound SearchDevices(Session &session, const WatchOptions &options);

// Takes the port for one round. nullopt: another program's session holds the port now, and the
// round is skipped (it counts as no search at all). A failing port throws its Failure.
using RoundTaker = std::function<std::optional<SearchRound>()>;
// The round on a session of its own, started and ended around the searches.
RoundTaker SearchOwnSession(const Port &port, const WatchOptions &options);

// A change of the port's state (only with keep_going): it failed, or works again.
struct PortNotice {
    bool working = false;
    std::string message;  // the failure, or "port T:N works again"
    WallClock::time_point time;
};

class Watcher {
  public:
    Watcher(const WatchOptions &options, RoundTaker take_round);

    // Set before Run(); each is called on Run()'s thread.
    void OnEvent(std::function<void(const Event &)> callback) { on_event_ = std::move(callback); }
    void OnPortNotice(std::function<void(const PortNotice &)> callback) { on_notice_ = std::move(callback); }
    // After every round and its events, before the wait for the next; searched is false when the
    // round was skipped (busy port) or failed.
    void OnRound(std::function<void(bool searched)> callback) { on_round_ = std::move(callback); }

    // Searches every interval until Stop(). Without keep_going a failing port ends it by throwing
    // the Failure; with it the failure is told once (PortNotice) and the port tried again each
    // interval, and the devices are kept as they were until it works again.
    void Run();
    // From any thread: Run() returns after the round in progress.
    void Stop();
    bool Stopped() const { return stop_; }

    // The devices present after the last round (thread-safe), e.g. for a reader that joins late.
    std::vector<DeviceRecord> Present() const;

  private:
    WatchOptions options_;
    RoundTaker take_round_;
    std::function<void(const Event &)> on_event_;
    std::function<void(const PortNotice &)> on_notice_;
    std::function<void(bool searched)> on_round_;
    PresenceTracker tracker_;
    mutable std::mutex mutex_;  // tracker_ (Present() from other threads) and the stop wait
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
};

}  // namespace zumf_tool::watch
