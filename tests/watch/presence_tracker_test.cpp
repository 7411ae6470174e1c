// SPDX-License-Identifier: MIT
// The watch's flap filter: which rounds of searches give which events, and the events' JSON and
// text forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "watch/watch_events.h"

namespace {

using zumf_tool::RomCode;
using zumf_tool::watch::Event;
using zumf_tool::watch::EventKind;
using zumf_tool::watch::EventName;
using zumf_tool::watch::PresenceTracker;
using zumf_tool::watch::SearchRound;
using zumf_tool::watch::WallClock;

// Feeds rounds of search results to a PresenceTracker and compares the events each round gives,
// then checks the lists it keeps and the written forms of an event. Each table case gets its own
// tracker, which sees the rounds in order because its miss counts carry over from one to the next.
// Devices differ only in family and serial; the remaining bytes of their registration numbers are
// zero.
RomCode Rom(uint8_t family, uint8_t serial) { return RomCode{family, serial, 0, 0, 0, 0, 0, 0}; }
const RomCode kA = Rom(0x0C, 1), kB = Rom(0x10, 2);

// One round: the devices the search found, and those the alarm search found.
struct Round {
    // alarming is filled even in the case that runs without the alarm search, to show that the
    // tracker then ignores it.
    std::vector<RomCode> present, alarming;
    std::vector<std::string> events;  // "EVENT ROM-LETTER"
};

// An unexpected registration number turns into "?", so it shows up as a mismatch in the compared
// text.
std::string Letter(const RomCode &rom) { return rom == kA ? "A" : rom == kB ? "B" : "?"; }

// misses is how many rounds in a row a device or an alarm must be absent before it counts as gone;
// alarm turns the alarm events on.
struct Case {
    const char *name;
    int misses;
    bool alarm;
    std::vector<Round> rounds;
};

// Being found again resets the count: with misses 2, found, missed, found, missed gives no
// departure. Alarms count the same way: B is missed in round 2, found in round 3 without a second
// alarm event, then missed in rounds 4 and 5 and cleared in round 5. A device that leaves gives no
// alarm_cleared, and returns without its alarm.
const std::vector<Case> kCases = {
    {"first search reports all as arrived", 2, false, {{{kA, kB}, {}, {"arrived A", "arrived B"}}, {{kA, kB}, {}, {}}}},
    {"one miss is a bad contact", 2, false,
     {{{kA}, {}, {"arrived A"}}, {{}, {}, {}}, {{kA}, {}, {}}, {{}, {}, {}}, {{kA}, {}, {}}}},
    {"two misses in a row are a departure", 2, false,
     {{{kA}, {}, {"arrived A"}}, {{}, {}, {}}, {{}, {}, {"left A"}}, {{}, {}, {}}, {{kA}, {}, {"arrived A"}}}},
    {"one miss is enough with misses 1", 1, false, {{{kA, kB}, {}, {"arrived A", "arrived B"}}, {{kB}, {}, {"left A"}}}},
    {"misses 3 waits for the third", 3, false,
     {{{kA}, {}, {"arrived A"}}, {{}, {}, {}}, {{}, {}, {}}, {{}, {}, {"left A"}}}},
    {"alarms are raised at once and cleared after the misses", 2, true,
     {{{kA, kB}, {kB}, {"arrived A", "arrived B", "alarm B"}},
      {{kA, kB}, {}, {}},
      {{kA, kB}, {kB}, {}},
      {{kA, kB}, {}, {}},
      {{kA, kB}, {}, {"alarm_cleared B"}},
      {{kA, kB}, {kA}, {"alarm A"}}}},
    {"a device that leaves takes its alarm along", 1, true,
     {{{kB}, {kB}, {"arrived B", "alarm B"}}, {{}, {}, {"left B"}}, {{kB}, {}, {"arrived B"}}}},
    {"alarms are not watched without the alarm search", 1, false, {{{kB}, {kB}, {"arrived B"}}, {{kB}, {}, {}}}},
};

TEST(PresenceTrackerTest, RoundsGiveTheirEvents) {
    for (const Case &c : kCases) {
        PresenceTracker tracker(c.misses, c.alarm);
        for (size_t i = 0; i < c.rounds.size(); ++i) {
            SearchRound round;
            for (const RomCode &rom : c.rounds[i].present) {
                round.present.push_back({});
                round.present.back().rom = rom;
            }
            round.alarming.insert(c.rounds[i].alarming.begin(), c.rounds[i].alarming.end());
            std::vector<std::string> got;
            for (const Event &e : tracker.Update(round, WallClock::now()))
                got.push_back(std::string(EventName(e.kind)) + " " + Letter(e.device.rom));
            // A mismatch does not stop the loop, so later rounds still run; they may fail as a
            // consequence of the first one.
            EXPECT_EQ(got, c.rounds[i].events) << c.name << ", round " << i + 1;
        }
    }
}

TEST(PresenceTrackerTest, PresentListsWhatHasArrivedAndNotLeft) {
    PresenceTracker tracker(2, true);
    SearchRound both;
    both.present.resize(2);
    // Given as B, then A, so the order checked below has to come from the tracker and not from the
    // input.
    both.present[0].rom = kB;
    both.present[1].rom = kA;
    both.alarming = {kB};
    tracker.Update(both, WallClock::now());
    SearchRound only_a;
    // B is absent from both searches here, so its presence and its alarm each have one miss, below
    // the limit of 2.
    only_a.present = {both.present[1]};
    tracker.Update(only_a, WallClock::now());  // B missed once: still present
    ASSERT_EQ(tracker.Present().size(), 2u);
    EXPECT_EQ(tracker.Present()[0].rom, kA);  // registration number order
    EXPECT_TRUE(tracker.InAlarm(kB));
    // The second miss in a row reaches the limit: B leaves the list and its alarm goes with it.
    tracker.Update(only_a, WallClock::now());
    ASSERT_EQ(tracker.Present().size(), 1u);
    EXPECT_FALSE(tracker.InAlarm(kB));
}

TEST(PresenceTrackerTest, EventFormsCarryUtcTimeWithMilliseconds) {
    Event event;
    event.kind = EventKind::kAlarmCleared;
    event.device.rom = kA;
    event.device.family = {{"family", "0C"}};
    event.device.family_line = "PART  DESCRIPTION";
    // The 45 milliseconds must be written as .045, with the leading zero.
    event.time = WallClock::time_point(std::chrono::milliseconds(1798761723045LL));  // 2027-01-01T00:02:03.045Z
    const auto json = zumf_tool::watch::EventJson(event);
    // Comparing the whole text fixes the order of the keys too. The JSON carries the family
    // object, while the text line ends with family_line.
    EXPECT_EQ(json.dump(),
              R"({"schema":"zumf/1","event":"alarm_cleared","rom":"0C01000000000000","time":"2027-01-01T00:02:03.045Z",)"
              R"("family":{"family":"0C"}})");
    EXPECT_EQ(zumf_tool::watch::EventLine(event),
              "2027-01-01T00:02:03.045Z  alarm_cleared  0C01000000000000  PART  DESCRIPTION");
}

}  // namespace
