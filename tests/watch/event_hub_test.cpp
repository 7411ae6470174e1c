// SPDX-License-Identifier: MIT
// The readers' queues of a watch: order, the bound (oldest dropped and counted), readers that go
// away, and the end of the watch waking every reader.
#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "watch/event_hub.h"

namespace {

using zumf_tool::watch::Event;
using zumf_tool::watch::EventHub;
using zumf_tool::watch::EventKind;
using std::chrono::milliseconds;

Event Numbered(uint8_t n) {
    Event e;
    e.device.rom[1] = n;
    return e;
}

TEST(EventHubTest, EachReaderGetsEveryEventInOrderWithinItsBound) {
    EventHub hub;
    auto wide = hub.Subscribe(10), narrow = hub.Subscribe(2);
    for (uint8_t n = 1; n <= 5; ++n) hub.Publish(Numbered(n));
    for (uint8_t n = 1; n <= 5; ++n) EXPECT_EQ(wide->Pop(milliseconds(0))->device.rom[1], n);
    EXPECT_FALSE(wide->Pop(milliseconds(0)));
    // The narrow one kept the newest two and counts what it lost.
    EXPECT_EQ(narrow->Pop(milliseconds(0))->device.rom[1], 4);
    EXPECT_EQ(narrow->Pop(milliseconds(0))->device.rom[1], 5);
    EXPECT_EQ(narrow->Dropped(), 3u);
    EXPECT_EQ(wide->Dropped(), 0u);
}

TEST(EventHubTest, CloseWakesAWaitingReaderAndLateReadersStartClosed) {
    EventHub hub;
    auto reader = hub.Subscribe(4);
    std::thread closer([&] {
        std::this_thread::sleep_for(milliseconds(20));
        hub.Close();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(reader->Pop(milliseconds(10000)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(5000));
    closer.join();
    EXPECT_TRUE(reader->Closed());
    EXPECT_TRUE(hub.Subscribe(4)->Closed());
}

TEST(EventHubTest, AReaderThatWentAwayIsLetGo) {
    EventHub hub;
    std::weak_ptr<zumf_tool::watch::EventQueue> gone = hub.Subscribe(4);
    EXPECT_TRUE(gone.expired());
    Event left = Numbered(1);
    left.kind = EventKind::kLeft;
    hub.Publish(left);  // nothing to deliver to, nothing kept
    auto reader = hub.Subscribe(4);
    hub.Publish(Numbered(2));
    EXPECT_EQ(reader->Pop(milliseconds(0))->device.rom[1], 2);
}

// A reader that joins later first learns what is there: the arrival of every device present and
// the alarm of each one still in alarm, in the order they came, then the new events.
TEST(EventHubTest, ALateReaderFirstGetsWhatIsPresent) {
    EventHub hub;
    auto event = [](EventKind kind, uint8_t n) {
        Event e = Numbered(n);
        e.kind = kind;
        return e;
    };
    for (const Event &e : {event(EventKind::kArrived, 1), event(EventKind::kArrived, 2), event(EventKind::kAlarm, 1),
                           event(EventKind::kArrived, 3), event(EventKind::kAlarm, 3), event(EventKind::kAlarmCleared, 1),
                           event(EventKind::kLeft, 2), event(EventKind::kAlarm, 3), event(EventKind::kArrived, 2)})
        hub.Publish(e);
    auto reader = hub.Subscribe(16);
    hub.Publish(event(EventKind::kArrived, 4));
    std::vector<std::pair<EventKind, int>> got;
    while (auto e = reader->Pop(milliseconds(0))) got.emplace_back(e->kind, e->device.rom[1]);
    const std::vector<std::pair<EventKind, int>> expected = {
        {EventKind::kArrived, 1}, {EventKind::kArrived, 3}, {EventKind::kAlarm, 3}, {EventKind::kArrived, 2},
        {EventKind::kArrived, 4}};
    EXPECT_EQ(got, expected);
}

}  // namespace
