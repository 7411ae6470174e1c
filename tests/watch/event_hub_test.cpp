// SPDX-License-Identifier: MIT
// The readers' queues of a watch: order, the bound (oldest dropped and counted), readers that go
// away, and the end of the watch waking every reader.
#include <gtest/gtest.h>

#include <thread>

#include "watch/event_hub.h"

namespace {

using zumf_tool::watch::Event;
using zumf_tool::watch::EventHub;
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
    hub.Publish(Numbered(1));  // nothing to deliver to, nothing kept
    auto reader = hub.Subscribe(4);
    hub.Publish(Numbered(2));
    EXPECT_EQ(reader->Pop(milliseconds(0))->device.rom[1], 2);
}

}  // namespace
