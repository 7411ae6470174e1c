// SPDX-License-Identifier: MIT
// Fan-out of a watcher's events to readers on other threads (a server's event streams, a broker
// connection), each with a queue of its own: a slow reader never holds up the search or the others.
//   EventHub hub;  watcher.OnEvent([&](const Event &e) { hub.Publish(e); });
//   auto reader = hub.Subscribe(256);  while (auto e = reader->Pop(timeout)) ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "watch_engine.h"

namespace zumf_tool::watch {

// One reader's queue. When it is full the oldest event is dropped and counted, so the reader sees
// the newest events and can tell (Dropped()) that it missed some.
class EventQueue {
  public:
    explicit EventQueue(size_t bound) : bound_(bound ? bound : 1) {}
    void Push(const Event &event);
    // The oldest queued event, waiting up to timeout; nullopt when none came or the queue is closed.
    std::optional<Event> Pop(std::chrono::milliseconds timeout);
    // Ends every Pop() wait; later Pops return what is left, then nullopt at once.
    void Close();
    bool Closed() const;
    size_t Dropped() const;
    size_t Bound() const { return bound_; }

  private:
    const size_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Event> events_;
    size_t dropped_ = 0;
    bool closed_ = false;
};

class EventHub {
  public:
    // A new reader's queue. It first holds what the events so far add up to, an arrival for every
    // device present and the alarm of each one in alarm (as a watch's first round tells them), then
    // gets the events published from now on. The hub keeps it only while the reader holds it.
    std::shared_ptr<EventQueue> Subscribe(size_t bound);
    void Publish(const Event &event);
    // Closes every reader's queue (the watch has ended).
    void Close();

  private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<EventQueue>> readers_;
    // The arrival of each present device and the alarm of each one in alarm, in the order they came.
    std::vector<Event> present_;
    bool closed_ = false;
};

}  // namespace zumf_tool::watch
