// SPDX-License-Identifier: MIT
// The serial driver's own search entries against the library's search on the simulated bus: the
// same cases, step by step, must give the same results, RomCodes, order and search state.
#include <gtest/gtest.h>

#include <filesystem>

#include "serial_line_fixture.h"

namespace zumf_test {
namespace {

enum class Op { kFirst, kNext, kFirstAlarm, kNextAlarm, kFamily, kSkip, kSearch, kSave, kRestore };

struct Step {
    Op op;
    int a = 0, b = 0, c = 0;  // family, or QXSearch's reset-state, do-reset and command
};

struct SearchCase {
    std::string name;
    std::vector<DeviceSpec> devices;
    std::vector<Step> steps;
};

DeviceSpec Device(uint8_t family, uint64_t serial, bool alarm = false) {
    DeviceSpec d;
    d.rom = MakeRom(family, serial);
    d.alarm = alarm;
    return d;
}

std::vector<Step> Repeat(Op first, Op next, int nexts) {
    std::vector<Step> steps = {{first}};
    for (int i = 0; i < nexts; ++i) steps.push_back({next});
    return steps;
}

std::vector<SearchCase> Cases() {
    const std::vector<DeviceSpec> mixed = {
        Device(0x0C, 0x1111), Device(0x0C, 0x2222), Device(0x10, 0x0005, true), Device(0x23, 0x7777),
        Device(0x01, 0xABCDEF), Device(0x0B, 0x0042), Device(0x10, 0x0009), Device(0x12, 0x0303, true)};
    std::vector<SearchCase> cases;
    cases.push_back({"empty_bus", {}, Repeat(Op::kFirst, Op::kNext, 2)});
    cases.push_back({"one_device", {Device(0x0C, 0x1234)}, Repeat(Op::kFirst, Op::kNext, 3)});
    // 0x0C and 0x1C first differ at bit 5 of the family code.
    cases.push_back({"differ_at_bit_5", {Device(0x1C, 0x1234), Device(0x0C, 0x1234)},
                     Repeat(Op::kFirst, Op::kNext, 3)});
    // A family discrepancy at the last family bit (0x0C and 0x8C), then skipping that family.
    cases.push_back({"differ_at_bit_8", {Device(0x8C, 0x55), Device(0x0C, 0x55), Device(0x0C, 0x56), Device(0x10, 0x1)},
                     {{Op::kFirst}, {Op::kSkip}, {Op::kNext}, {Op::kNext}, {Op::kSkip}, {Op::kNext}, {Op::kNext}}});
    cases.push_back({"eight_devices", mixed, Repeat(Op::kFirst, Op::kNext, 10)});
    cases.push_back({"alarm", mixed, Repeat(Op::kFirstAlarm, Op::kNextAlarm, 4)});
    cases.push_back({"alarm_none_alarming", {Device(0x0C, 1), Device(0x10, 2)},
                     Repeat(Op::kFirstAlarm, Op::kNextAlarm, 2)});
    cases.push_back({"family_present", mixed, {{Op::kFamily, 0x10}, {Op::kNext}, {Op::kNext}, {Op::kNext}}});
    cases.push_back({"family_absent", mixed, {{Op::kFamily, 0x2A}, {Op::kNext}, {Op::kNext}}});
    cases.push_back({"family_zero_and_256", mixed, {{Op::kFirst}, {Op::kFamily, 0}, {Op::kNext}, {Op::kFamily, 256}, {Op::kNext}}});
    cases.push_back({"skip_family", mixed,
                     {{Op::kFirst}, {Op::kSkip}, {Op::kNext}, {Op::kNext}, {Op::kSkip}, {Op::kNext}, {Op::kNext}}});
    cases.push_back({"skip_at_start", mixed, {{Op::kSkip}, {Op::kNext}, {Op::kNext}}});
    cases.push_back({"search_entry", mixed,
                     {{Op::kSearch, 1, 1, 0xF0}, {Op::kSearch, 0, 1, 0xF0}, {Op::kSearch, 0, 1, 0xEC},
                      {Op::kSearch, 1, 1, 0xEC}, {Op::kSearch, 0, 0, 0xF0}, {Op::kSearch, 1, 1, 0x33}}});
    cases.push_back({"save_and_restore", mixed,
                     {{Op::kFirst}, {Op::kNext}, {Op::kSave}, {Op::kNext}, {Op::kNext}, {Op::kRestore},
                      {Op::kNext}, {Op::kNext}}});
    return cases;
}

void PrintTo(const SearchCase &c, std::ostream *os) { *os << c.name; }

struct Port {
    int32_t handle = 0;
    std::vector<uint8_t> state = std::vector<uint8_t>(ZUMF_STATE_BUFFER_SIZE, 0);
    std::vector<uint8_t> saved = std::vector<uint8_t>(ZUMF_SEARCH_STATE_SIZE, 0);

    int16_t Run(const Step &s) {
        uint8_t *sb = state.data();
        switch (s.op) {
            case Op::kFirst: return QXFirst(handle, sb);
            case Op::kNext: return QXNext(handle, sb);
            case Op::kFirstAlarm: return QXFirstAlarm(handle, sb);
            case Op::kNextAlarm: return QXNextAlarm(handle, sb);
            case Op::kFamily: return QXFamilySearchSetup(handle, sb, static_cast<int16_t>(s.a));
            case Op::kSkip: return QXSkipFamily(handle, sb);
            case Op::kSearch:
                return QXSearch(handle, sb, static_cast<int16_t>(s.a), static_cast<int16_t>(s.b),
                                static_cast<int16_t>(s.c));
            case Op::kSave: return QXSearchState(handle, sb, 1, saved.data());
            case Op::kRestore: return QXSearchState(handle, sb, 0, saved.data());
        }
        return -999;
    }

    std::vector<uint8_t> SearchState() {
        std::vector<uint8_t> record(ZUMF_SEARCH_STATE_SIZE, 0);
        QXSearchState(handle, state.data(), 1, record.data());
        return record;
    }
};

class SerialSearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SerialSearchTest, SameStepsAsTheLibrarySearch) {
    const SearchCase &c = GetParam();
    SimBus bus(Driver::Fallback, 0);
    for (const DeviceSpec &d : c.devices) bus.Add(d);
    bus.Save();
    // The library's search runs on a copy of the same bus on port number 1.
    std::filesystem::copy_file(bus.BusFilePath(), bus.dir() + "/bus1.json");
    EmulatedLine line(bus, 0);
    bus.WriteRegistry(SerialRegistry({{0, line.path()}}));

    Port serial, library;
    SerialSession session(0);
    serial.handle = session.handle;
    library.handle = QXExtendedStartSession(1, kFallbackPortType, nullptr);
    ASSERT_GT(serial.handle, 0);
    ASSERT_GT(library.handle, 0);
    int found = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const int16_t expected = library.Run(c.steps[i]);
        const int16_t got = serial.Run(c.steps[i]);
        EXPECT_EQ(got, expected) << "step " << i;
        EXPECT_EQ(Hex(serial.SearchState()), Hex(library.SearchState())) << "step " << i;
        if (expected == 1) ++found;
    }
    QXEndSession(library.handle);
    // Every case with devices finds some: the comparison is not between two empty results.
    if (!c.devices.empty() && c.name != "family_absent" && c.name != "alarm_none_alarming") {
        EXPECT_GT(found, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialSearchTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<SearchCase> &info) { return info.param.name; });

// Which entries the driver brings itself: the search ones are its own, so the library's per-slot
// fallback never runs on the line.
TEST(SerialSearch, EightDevicesCostOneRoundTripPerIdBit) {
    SimBus bus(Driver::Fallback, 0);
    for (uint64_t i = 1; i <= 8; ++i) bus.Add(MakeRom(0x0C, i * 0x10101));
    bus.Save();
    EmulatedLine line(bus, 0);
    bus.WriteRegistry(SerialRegistry({{0, line.path()}}));
    SerialSession session(0);
    const int32_t h = session.handle;
    ASSERT_GT(h, 0);
    std::vector<uint8_t> sb(ZUMF_STATE_BUFFER_SIZE, 0);
    ClearSerialTraffic();
    int found = 0;
    for (int16_t r = QXFirst(h, sb.data()); r == 1; r = QXNext(h, sb.data())) ++found;
    const SkeinSerialTraffic t = SerialTraffic(0);
    EXPECT_EQ(found, 8);
    // Per device: a reset, then 64 exchanges (command and the first two read slots; a direction
    // and the next two read slots), then the last direction; the closing QXNext has nothing to do.
    EXPECT_EQ(t.round_trips, 8u * 66u);
    EXPECT_LE(t.round_trips / 8, 70u);
    EXPECT_EQ(t.slots, 8u * (8 + 64 * 3));
}

}  // namespace
}  // namespace zumf_test
