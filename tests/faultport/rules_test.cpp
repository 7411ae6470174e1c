// SPDX-License-Identifier: MIT
// Fault rules of the wrapper seen through the library: call-numbered failures (once or from then
// on), probability rules reproduced by their seed, lost presence, and read bit flips.
#include <algorithm>
#include <bitset>

#include "fault_fixture.h"

namespace faultport_test {
namespace {

const Rom kDevice = MakeRom(0x0C, 0x4455);

// ---- The k-th QXTouchReset fails --------------------------------------------------------

struct CallCase {
    const char *name;
    int64_t call;
    bool persistent;
    // Whether each of four successive selections succeeds (one reset each).
    std::vector<bool> selected;
};

class CallRuleTest : public FaultBusTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(CallRuleTest, SelectionFailsOnTheScheduledResets) {
    const CallCase &c = GetParam();
    StartWith(kDevice);
    Configure({{"faults", {{{"entry", "QXTouchReset"}, {"call", c.call}, {"persistent", c.persistent}}}}});
    std::vector<bool> selected;
    for (size_t i = 0; i < c.selected.size(); ++i) selected.push_back(Access() == 1);
    EXPECT_EQ(selected, c.selected);
    EXPECT_EQ(FaultPort::Count("QXTouchReset"), static_cast<int64_t>(c.selected.size()));
    int64_t failed = 0;
    for (bool s : selected) failed += s ? 0 : 1;
    EXPECT_EQ(FaultPort::Count("injected"), failed);
}

INSTANTIATE_TEST_SUITE_P(Faulty, CallRuleTest,
                         ::testing::Values(CallCase{"SecondOnce", 2, false, {true, false, true, true}},
                                           CallCase{"SecondOnward", 2, true, {true, false, false, false}},
                                           CallCase{"FirstOnce", 1, false, {false, true, true, true}},
                                           CallCase{"FifthNeverReached", 5, true, {true, true, true, true}}),
                         [](const auto &info) { return std::string(info.param.name); });

// A failed reset inside the search: the device is not found, and found again once the rule has
// passed; the reset counter sees every call, failed or forwarded.
TEST_F(FaultBusTest, SearchMissesTheDeviceOnlyOnTheFailedReset) {
    StartWith(kDevice);
    Configure({{"faults", {{{"entry", "QXTouchReset"}, {"call", 1}}}}});
    EXPECT_NE(First(), 1);
    const int64_t resets = FaultPort::Count("QXTouchReset");
    EXPECT_GE(resets, 1);
    ASSERT_EQ(First(), 1);
    EXPECT_EQ(bus.Current(), kDevice);
    EXPECT_GT(FaultPort::Count("QXTouchReset"), resets);
    EXPECT_EQ(FaultPort::Count("injected"), 1);
}

// A forwarded rule reaches the simulator (its trace records the reset) but the caller gets the
// rule's result; a plain rule keeps the call from the bus.
TEST_F(FaultBusTest, ForwardedRuleReachesTheBusPlainRuleDoesNot) {
    StartWith(kDevice);
    for (bool forward : {false, true}) {
        Configure({{"faults", {{{"entry", "QXTouchReset"}, {"call", 1}, {"result", 4}, {"forward", forward}}}}});
        bus.ClearTrace();
        EXPECT_EQ(QXTouchReset(bus.handle), 4) << forward;
        const zumf_test::TrafficSummary traffic = zumf_test::Summarise(bus.Trace());
        EXPECT_EQ(traffic.resets, forward ? 1 : 0);
    }
}

// ---- Probability rules -----------------------------------------------------------------

class ProbabilityTest : public FaultBusTest {
  protected:
    std::vector<bool> Run(double p, uint64_t seed, int n) {
        Configure({{"faults", {{{"entry", "QXTouchReset"}, {"probability", p}, {"seed", seed}}}}});
        std::vector<bool> out;
        for (int i = 0; i < n; ++i) out.push_back(Access() == 1);
        return out;
    }
    static int Failures(const std::vector<bool> &v) {
        int n = 0;
        for (bool s : v) n += s ? 0 : 1;
        return n;
    }
};

TEST_F(ProbabilityTest, SameSeedSameFailuresOtherSeedOthers) {
    StartWith(kDevice);
    constexpr int kCalls = 200;
    const std::vector<bool> first = Run(0.25, 3, kCalls);
    EXPECT_EQ(FaultPort::Count("injected"), Failures(first));
    RecordProperty("failures", Failures(first));
    EXPECT_EQ(Run(0.25, 3, kCalls), first);  // reconfiguring restarts the generator
    EXPECT_NE(Run(0.25, 4, kCalls), first);
    // 0.25 of 200: 50 expected, far outside [25, 75] only with a broken generator.
    EXPECT_GT(Failures(first), 25);
    EXPECT_LT(Failures(first), 75);
    EXPECT_EQ(Failures(Run(0.0, 3, 50)), 0);
    EXPECT_EQ(Failures(Run(1.0, 3, 50)), 50);
}

TEST_F(ProbabilityTest, PersistentRuleStaysFailedFromItsFirstFiring) {
    StartWith(kDevice);
    constexpr int kCalls = 40;
    for (uint64_t seed = 1; seed <= 5; ++seed) {
        Configure({{"faults", {{{"entry", "QXTouchReset"}, {"probability", 0.2}, {"seed", seed}, {"persistent", true}}}}});
        std::vector<bool> stuck;
        for (int i = 0; i < kCalls; ++i) stuck.push_back(Access() == 1);
        const std::vector<bool> transient = Run(0.2, seed, kCalls);
        // The same draws: both first fail at the same call; from there on the persistent rule fails.
        const auto first_failure = std::find(transient.begin(), transient.end(), false) - transient.begin();
        ASSERT_LT(first_failure, kCalls) << "seed " << seed;
        for (int i = 0; i < kCalls; ++i) EXPECT_EQ(stuck[static_cast<size_t>(i)], i < first_failure) << "seed " << seed << " call " << i;
        EXPECT_GT(std::count(transient.begin() + first_failure, transient.end(), true), 0) << "seed " << seed;
    }
}

// ---- Lost presence -------------------------------------------------------------------

struct LostCase {
    const char *name;
    json lost;
    int selected_of_four;
};

class LostPresenceTest : public FaultBusTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostPresenceTest, SelectionFailsWithoutReachingTheBus) {
    const LostCase &c = GetParam();
    StartWith(kDevice);
    Configure({{"lost_presence", c.lost}});
    bus.ClearTrace();
    int selected = 0;
    for (int i = 0; i < 4; ++i) selected += Access() == 1 ? 1 : 0;
    EXPECT_EQ(selected, c.selected_of_four);
    // Each failed selection stopped at its reset: only the successful ones put resets on the bus.
    EXPECT_EQ(zumf_test::Summarise(bus.Trace()).resets, c.selected_of_four);
    EXPECT_EQ(FaultPort::Count("injected"), 4 - c.selected_of_four);
}

INSTANTIATE_TEST_SUITE_P(Faulty, LostPresenceTest,
                         ::testing::Values(LostCase{"Persistent", {{"call", 1}, {"persistent", true}}, 0},
                                           LostCase{"ThirdOnly", {{"call", 3}}, 3},
                                           LostCase{"Always", {{"probability", 1.0}, {"seed", 9}}, 0},
                                           LostCase{"Never", {{"probability", 0.0}}, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Read flips --------------------------------------------------------------------

struct FlipCase {
    const char *name;
    double rate;
    int min_flipped;  // of the 8 * 64 byte bits and 64 single bits read
    int max_flipped;
};

class ReadFlipTest : public FaultBusTest, public ::testing::WithParamInterface<FlipCase> {
  protected:
    // Reads 64 bytes and 64 bits from an idle bus (the line reads 1s), through the wrapper.
    std::vector<int> Reads() {
        std::vector<int> out;
        for (int i = 0; i < 64; ++i) out.push_back(QXTouchByte(bus.handle, 0xFF));
        for (int i = 0; i < 64; ++i) out.push_back(QXTouchBit(bus.handle, 1));
        return out;
    }
};

TEST_P(ReadFlipTest, FlipsBitsAtTheRateReproducibly) {
    const FlipCase &c = GetParam();
    StartWith(kDevice);
    const json config = {{"read_flip_rate", c.rate}, {"read_flip_seed", 7}};
    Configure(config);
    const std::vector<int> reads = Reads();
    int flipped = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        const int idle = i < 64 ? 0xFF : 1;
        ASSERT_GE(reads[i], 0);
        flipped += static_cast<int>(std::bitset<8>(static_cast<unsigned>(reads[i] ^ idle)).count());
    }
    EXPECT_EQ(FaultPort::Count("flipped_bits"), flipped);
    RecordProperty("flipped_bits", flipped);
    EXPECT_GE(flipped, c.min_flipped);
    EXPECT_LE(flipped, c.max_flipped);
    Configure(config);
    EXPECT_EQ(Reads(), reads);
}

INSTANTIATE_TEST_SUITE_P(Faulty, ReadFlipTest,
                         ::testing::Values(FlipCase{"All", 1.0, 576, 576}, FlipCase{"None", 0.0, 0, 0},
                                           // 576 bits at 0.3: 173 expected
                                           FlipCase{"Some", 0.3, 120, 230}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faultport_test
