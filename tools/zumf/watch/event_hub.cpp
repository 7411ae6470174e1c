// SPDX-License-Identifier: MIT
// Bounded per-reader event queues and their fan-out.
#include "event_hub.h"

#include <algorithm>

namespace zumf_tool::watch {

// Passes events from a publisher to any number of readers through bounded queues. The hub holds
// weak references, so a reader leaves by letting go of its queue, and it remembers current
// arrivals and alarms to bring late subscribers up to date. Hub calls lock the hub first and then
// a queue; code holding a queue's lock must not call the hub.
void EventQueue::Push(const Event &event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        // With a bound of 3 and events 1, 2, 3 queued, pushing 4 leaves 2, 3, 4 and adds one to
        // the dropped count.
        if (events_.size() >= bound_) {
            events_.pop_front();
            ++dropped_;
        }
        events_.push_back(event);
    }
    ready_.notify_one();
}

std::optional<Event> EventQueue::Pop(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return closed_ || !events_.empty(); });
    // Tests the queue rather than closed_, so events queued before Close are still handed out.
    if (events_.empty()) return std::nullopt;
    Event event = events_.front();
    events_.pop_front();
    return event;
}

void EventQueue::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

bool EventQueue::Closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

size_t EventQueue::Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

std::shared_ptr<EventQueue> EventHub::Subscribe(size_t bound) {
    auto queue = std::make_shared<EventQueue>(bound);
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        queue->Close();
    } else {
        // Replay and registration share one hold of the hub's lock, so no event can fall between
        // them or arrive twice.
        for (const Event &event : present_) queue->Push(event);
        readers_.push_back(queue);
    }
    return queue;
}

void EventHub::Publish(const Event &event) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An arrival or a departure replaces whatever was known of the device; an alarm event
    // replaces its earlier alarm.
    const bool whole_device = event.kind == EventKind::kArrived || event.kind == EventKind::kLeft;
    // A second alarm replaces the first but keeps the arrival; a departure removes both.
    present_.erase(std::remove_if(present_.begin(), present_.end(),
                                  [&](const Event &known) {
                                      return known.device.rom == event.device.rom &&
                                             (whole_device || known.kind == EventKind::kAlarm);
                                  }),
                   present_.end());
    if (event.kind == EventKind::kArrived || event.kind == EventKind::kAlarm) present_.push_back(event);
    // Readers that went away are dropped as the events pass.
    readers_.erase(std::remove_if(readers_.begin(), readers_.end(),
                                  [&](const std::weak_ptr<EventQueue> &reader) {
                                      auto queue = reader.lock();
                                      if (!queue) return true;
                                      queue->Push(event);
                                      return false;
                                  }),
                   readers_.end());
}

void EventHub::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (auto &reader : readers_)
        if (auto queue = reader.lock()) queue->Close();
    readers_.clear();
}

}  // namespace zumf_tool::watch
