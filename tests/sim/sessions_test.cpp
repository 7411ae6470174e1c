// SPDX-License-Identifier: MIT
// Driver loading, session starts and the plain forwarders, through the exported interface: the
// loader reads TYPEn from the registry file, test drivers record what reaches them, and the
// simulated bus's trace shows the speed set at session start. Also the default port and version
// queries.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../drivers/test_driver_record.h"
#include "sim_bus.h"
#include "zumf32.h"
#include "zumf32_driver.h"

namespace {

using zumf_test::SimBus;

// Port types of the loader tests; 1 and 2 are the simulator's (SimBus registry).
constexpr int16_t kAllEntriesType = 3;
constexpr int16_t kNoAdapterSpecType = 4;
constexpr int16_t kNotStringType = 5;  // built-in default QXDRV5.DLL
constexpr int16_t kEmptyNameType = 6;  // built-in default QXDRV6.DLL
// Must stay without a started session, because the forwarder test for this type expects to find no
// driver loaded.
constexpr int16_t kNeverStartedType = 7;
constexpr int16_t kRequiredOnlyType = 8;

// Gives the full path of a test driver, so the loader and DriverRecord can open the very same
// file. The name "x" becomes "/libx.so" under the driver directory.
std::string TestDriverPath(const std::string &name) {
    return std::string(ZUMF_TEST_DRIVER_DIR) + "/lib" + name + ".so";
}
const std::string kAllEntries = TestDriverPath("test_driver_all_entries");
const std::string kRequiredOnly = TestDriverPath("test_driver_required_only");
const std::string kNoAdapterSpec = TestDriverPath("test_driver_no_adapter_spec");

// Writes one string value as a line of the registry file. Backslashes and quotes in the text get a
// backslash in front, so the text a\b is stored as a\\b and reads back unchanged. The value name
// is written as it is and must not need escaping.
std::string RegText(const std::string &name, const std::string &text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    return "\"" + name + "\"=\"" + escaped + "\"\n";
}

bool IsLoaded(const std::string &path) {
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so asking does
    // not load it. A handle that is returned counts as one more reference, which the dlclose below
    // gives back; otherwise the check itself would keep the library loaded.
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!module) return false;
    dlclose(module);
    return true;
}

// The calls a test driver received (the loader opened the same path, so this is its instance).
class DriverRecord {
  public:
    // Takes a reference of its own, held until the destructor, so the function pointers stay valid
    // for the life of the object. If the library does not open, all three pointers stay null and
    // ok() reports it.
    explicit DriverRecord(const std::string &path) : module_(dlopen(path.c_str(), RTLD_NOW)) {
        if (!module_) return;
        count_ = reinterpret_cast<TestDriverCallCount_fn>(dlsym(module_, "TestDriverCallCount"));
        get_ = reinterpret_cast<TestDriverGetCall_fn>(dlsym(module_, "TestDriverGetCall"));
        clear_ = reinterpret_cast<TestDriverClear_fn>(dlsym(module_, "TestDriverClear"));
    }
    ~DriverRecord() {
        if (module_) dlclose(module_);
    }
    // Must be true before the other methods are used, because they call through the pointers
    // without checking them.
    bool ok() const { return count_ && get_ && clear_; }
    void Clear() const { clear_(); }
    // Asks for the number of calls first, then copies them out by index. The result is a copy, so
    // a later Clear() does not change it.
    std::vector<TestDriverCall> Calls() const {
        std::vector<TestDriverCall> calls(static_cast<size_t>(count_()));
        for (size_t i = 0; i < calls.size(); ++i) get_(static_cast<int32_t>(i), &calls[i]);
        return calls;
    }
    // Keeps the calls whose recorded entry name equals the given one, in recorded order. It suits
    // tests where one library call causes several driver calls, such as a session start that also
    // sets the speed.
    std::vector<TestDriverCall> CallsTo(const std::string &entry) const {
        std::vector<TestDriverCall> out;
        for (const TestDriverCall &c : Calls())
            if (entry == c.entry) out.push_back(c);
        return out;
    }

  private:
    void *module_;
    TestDriverCallCount_fn count_ = nullptr;
    TestDriverGetCall_fn get_ = nullptr;
    TestDriverClear_fn clear_ = nullptr;
};

// Takes only the first arg_count values, so a comparison also fails when the driver saw too few or
// too many arguments.
std::vector<int64_t> Args(const TestDriverCall &call) {
    return std::vector<int64_t>(call.args, call.args + call.arg_count);
}

// Turns a pointer into the 64-bit form in which the test driver's arguments are compared. A null
// pointer becomes 0.
int64_t Ptr(const void *p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

// The type sits in bits 4-7 and the number in bits 0-3, on top of the test driver's own high bits:
// type 3 and number 5 give 0x35 in the low byte. The number must be below 16, or it would run into
// the type.
int32_t ExpectedHandle(int type, int number) { return TEST_DRIVER_HANDLE_BITS | (type << 4) | number; }

// The base plus the slot gives each slot a result of its own, so a call routed to the wrong entry
// shows up in the returned value.
int16_t SlotResult(ZumfDriverSlot slot) { return static_cast<int16_t>(TEST_DRIVER_RESULT_BASE + slot); }

// ---- Session starts ------------------------------------------------------------------------

TEST(SessionStart, TypeWithoutDriverFails) {
    SimBus bus;  // registry without TYPE0; type 0 has no built-in name either
    EXPECT_EQ(QXStartSession(0x00), -1);
    // 0x05 is number 5 with type 0, so it fails just like 0x00. The short form answers -1 where
    // the extended start and the version query answer -201.
    EXPECT_EQ(QXStartSession(0x05), -1);
    EXPECT_EQ(QXExtendedStartSession(0, 0, nullptr), -201);
    char text[64] = "";
    EXPECT_EQ(QXGetTypeVersion(0, text), -201);
}

TEST(SessionStart, DriverWithoutAdapterSpecIsRejectedAndReleased) {
    SimBus bus;
    bus.WriteRegistry(RegText("TYPE4", kNoAdapterSpec));
    EXPECT_EQ(QXExtendedStartSession(0, kNoAdapterSpecType, nullptr), -201);
    // The library has to be opened before its missing entry can be noticed. This checks that the
    // rejected library was closed again and does not stay in the process.
    EXPECT_FALSE(IsLoaded(kNoAdapterSpec));
    EXPECT_EQ(QXStartSession(kNoAdapterSpecType << 4), -1);
    char text[64] = "";
    EXPECT_EQ(QXGetTypeVersion(kNoAdapterSpecType, text), -201);
    EXPECT_FALSE(IsLoaded(kNoAdapterSpec));
    // Rejection is not remembered: each start tries again, and a fixed registry is then used.
    bus.WriteRegistry(RegText("TYPE4", kAllEntries));
    EXPECT_EQ(QXExtendedStartSession(2, kNoAdapterSpecType, nullptr), ExpectedHandle(kNoAdapterSpecType, 2));
}

// One options argument for a session start and whether the start should then set normal speed.
// With null_options the start gets a null pointer and the options value is not used.
struct OptionsCase {
    const char *what;
    bool null_options;
    int32_t options;
    bool speed_set;
};

// Shows that bit 2 alone decides. ~4 sets each bit except that one and the speed is still set,
// while -1 includes it and the speed is left alone. A null pointer acts like options 0.
const OptionsCase kOptionsCases[] = {
    {"null options", true, 0, true},
    {"options 0", false, 0, true},
    {"bit 2 set", false, 4, false},
    {"every bit but 2", false, ~4, true},
    {"every bit", false, -1, false},
};

TEST(SessionStart, ExtendedStartPassesArgumentsAndSetsNormalSpeedUnlessBit2) {
    SimBus bus;
    bus.WriteRegistry(RegText("TYPE3", kAllEntries));
    for (const OptionsCase &c : kOptionsCases) {
        SCOPED_TRACE(c.what);
        // A modifiable local copy, because the start takes a non-const pointer. Its address is
        // compared below, so the driver must get the caller's pointer itself and not a copy of the
        // value.
        int32_t options = c.options;
        int32_t *pointer = c.null_options ? nullptr : &options;
        // The port number goes to the driver unchanged, the port type masked to 4 bits.
        const int32_t handle = QXExtendedStartSession(0x25, 0x10 | kAllEntriesType, pointer);
        ASSERT_EQ(handle, ExpectedHandle(kAllEntriesType, 5));  // the driver's value, high bits and all
        // Opened after the start, when the loader already holds the library, so it sees the calls
        // that the start made.
        DriverRecord record(kAllEntries);
        ASSERT_TRUE(record.ok());
        const auto starts = record.CallsTo("QXExtendedStartSession");
        ASSERT_EQ(starts.size(), 1u);
        // The number arrives as 0x25 although the handle carries only its low four bits, 5. The
        // type 0x13 has been cut to 3 before the driver sees it.
        EXPECT_EQ(Args(starts[0]), (std::vector<int64_t>{0x25, kAllEntriesType, Ptr(pointer)}));
        const auto speed = record.CallsTo("QXSkeinCom");
        if (c.speed_set) {
            ASSERT_EQ(speed.size(), 1u);
            // The arguments after the handle are 0 to set a speed and 0 for normal speed. The
            // handle is the one the driver has just returned, so this call can only follow the
            // start.
            EXPECT_EQ(Args(speed[0]), (std::vector<int64_t>{handle, 0, 0}));
        } else {
            EXPECT_TRUE(speed.empty());
        }
        // The driver keeps its record between starts; without this the next case would find two
        // starts and fail.
        record.Clear();
    }
}

TEST(SessionStart, StartSessionSplitsTheShortAndStartsAtNormalSpeed) {
    SimBus bus;
    bus.WriteRegistry(RegText("TYPE3", kAllEntries));
    // Bits above 7 are not part of the port: bits 0-3 number, 4-7 type.
    const int32_t handle = QXStartSession(static_cast<int16_t>(0x7F00 | (kAllEntriesType << 4) | 9));
    // The short is 0x7F39: the low digit gives number 9, the next one type 3, and the 0x7F above
    // them is dropped.
    EXPECT_EQ(handle, ExpectedHandle(kAllEntriesType, 9));
    DriverRecord record(kAllEntries);
    ASSERT_TRUE(record.ok());
    const auto starts = record.CallsTo("QXExtendedStartSession");
    ASSERT_EQ(starts.size(), 1u);
    // The last 0 is a null options pointer, which is why the short form sets normal speed as well.
    EXPECT_EQ(Args(starts[0]), (std::vector<int64_t>{9, kAllEntriesType, 0}));
    const auto speed = record.CallsTo("QXSkeinCom");
    ASSERT_EQ(speed.size(), 1u);
    EXPECT_EQ(Args(speed[0]), (std::vector<int64_t>{handle, 0, 0}));
}

// On the simulated bus: the trace shows the speed set to normal unless bit 2 keeps it.
class SessionStartOnSim : public ::testing::TestWithParam<zumf_test::Driver> {};

TEST_P(SessionStartOnSim, SpeedSetAtStartFollowsOptionBit2) {
    SimBus bus(GetParam());
    bus.Add(zumf_test::MakeRom(0x0C, 0x1234)).Save();
    for (const OptionsCase &c : kOptionsCases) {
        SCOPED_TRACE(c.what);
        int32_t options = c.options;
        // Cleared before the start and not after it, because the speed event under test is part of
        // the start.
        bus.ClearTrace();
        bus.handle = QXExtendedStartSession(static_cast<int16_t>(bus.port_number()), bus.port_type(),
                                            c.null_options ? nullptr : &options);
        ASSERT_GT(bus.handle, 0);
        int speed_events = 0;
        for (const SkeinSimEvent &e : bus.Trace()) {
            if (e.kind != SKEINSIM_EVENT_SPEED) continue;
            ++speed_events;
            // A speed event carries the new speed in written, and 0 is normal.
            EXPECT_EQ(e.written, 0u);
        }
        EXPECT_EQ(speed_events, c.speed_set ? 1 : 0);
        // Holds for the cases with bit 2 as well: nothing has raised the speed, so keeping it
        // leaves it at normal.
        EXPECT_EQ(QXSkeinCom(bus.handle, 1, 0), 0);
        // Closes the session kept in bus.handle, since the next case starts one on the same port.
        bus.End();
    }
}

INSTANTIATE_TEST_SUITE_P(BothDrivers, SessionStartOnSim,
                         ::testing::Values(zumf_test::Driver::Fallback, zumf_test::Driver::Native),
                         [](const auto &info) { return zumf_test::DriverName(info.param); });

// ---- Registry driver names -----------------------------------------------------------------

TEST(DriverNames, TypesTenToFifteenReadTheirOwnValues) {
    SimBus bus;
    std::string extra;
    for (int type = 10; type <= 15; ++type) {
        // Each type gets its own copy of the driver. With one shared file the six answers would be
        // the same and could not show which value was read.
        const std::string copy = bus.dir() + "/drv" + std::to_string(type) + ".so";
        std::filesystem::copy_file(kAllEntries, copy);
        extra += RegText("TYPE" + std::to_string(type), copy);
    }
    bus.WriteRegistry(extra);
    for (int type = 10; type <= 15; ++type) {
        SCOPED_TRACE(type);
        char text[128] = "";
        EXPECT_EQ(QXGetTypeVersion(static_cast<int16_t>(type), text), SlotResult(ZUMF_SLOT_GET_VERSION));
        EXPECT_EQ(std::string(text), "test driver drv" + std::to_string(type) + ".so");
    }
}

// A bare Windows-style name is loaded as lib<name>.so in lower case, here found beside libzumf32.so.
TEST(DriverNames, WindowsStyleNameLoadsTheSharedObject) {
    SimBus bus;
    bus.WriteRegistry(RegText("TYPE9", "SkeinSim.DLL") + RegText("TYPE11", "NoSuchDriver.dll"));
    char by_path[128] = "", by_name[128] = "";
    // The fallback driver's version text, obtained through the simulator's own registry entry, is
    // the reference for the lookup by name.
    ASSERT_GT(QXGetTypeVersion(zumf_test::kFallbackPortType, by_path), 0);
    EXPECT_GT(QXGetTypeVersion(9, by_name), 0);
    // Equal texts show that SkeinSim.DLL led to the same driver as the full path.
    EXPECT_STREQ(by_name, by_path);
    // A name with no matching library gives the same -201 as a type without a driver.
    EXPECT_EQ(QXGetTypeVersion(11, by_name), -201);
}

// A non-string or empty TYPEn is ignored and the built-in name (QXDRVn.DLL) is used. In this process
// no such library exists, so the load fails; in a child whose library path holds libqxdrvN.so, the
// built-in name loads it.
const std::string kIgnoredTypeValues = "\"TYPE5\"=dword:00000001\n\"TYPE6\"=\"\"\n";

TEST(DriverNames, NonStringOrEmptyValueFallsBackToTheBuiltInName) {
    SimBus bus;
    bus.WriteRegistry(kIgnoredTypeValues);
    // Both start forms fail in this process, each with its own code, because neither built-in name
    // can be found here.
    for (int16_t type : {kNotStringType, kEmptyNameType}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(QXExtendedStartSession(0, type, nullptr), -201);
        EXPECT_EQ(QXStartSession(static_cast<int16_t>(type << 4)), -1);
    }

    // The dynamic linker reads LD_LIBRARY_PATH when a process starts, so setting it here would
    // have no effect on this one. The second half therefore runs a child program with the
    // directory in its environment.
    const std::string libs = bus.dir() + "/libs";
    std::filesystem::create_directory(libs);
    // The files carry the lower-case names to which QXDRV5.DLL and QXDRV6.DLL are turned.
    std::filesystem::copy_file(kAllEntries, libs + "/libqxdrv5.so");
    std::filesystem::copy_file(kAllEntries, libs + "/libqxdrv6.so");
    const auto result = zumf_test::RunProgram({std::string(ZUMF_BINARY_DIR) + "/testprograms/type_version_probe",
                                               "5", "6"},
                                              {"LD_LIBRARY_PATH=" + libs});
    EXPECT_EQ(result.status, 0) << result.err;
    // The file name in each version text proves that the built-in name was used for that type.
    EXPECT_EQ(result.out, "5 114 test driver libqxdrv5.so\n6 114 test driver libqxdrv6.so\n");
}

// ---- Forwarders ----------------------------------------------------------------------------

struct Forwarder {
    const char *entry;
    std::function<int16_t(int32_t)> call;
    std::vector<int64_t> args;  // after the handle
    ZumfDriverSlot slot;
    int16_t missing;  // answer when the type has no driver or the slot is empty
};

// These have fixed addresses for the whole run, so a row can name the same pointer in its call and
// in its expected arguments. The test drivers are compared on the pointer values.
uint8_t g_state[ZUMF_STATE_BUFFER_SIZE];
uint8_t g_buffer[64];
int16_t g_rom[8];
int16_t g_bits;

// Arguments within a row mostly differ, so swapped ones are noticed: QXReadPacket passes 7 and 29,
// for example. Negative values such as -2, -4 and -8 check that the sign survives the way to the
// driver. A new forwarder needs its row here to be covered by both table tests.
std::vector<Forwarder> Forwarders() {
    uint8_t *s = g_state, *b = g_buffer;
    return {
        {"QXSetup", [](int32_t h) { return QXSetup(h); }, {}, ZUMF_SLOT_SETUP, -201},
        {"QXTouchByte", [](int32_t h) { return QXTouchByte(h, 0xA5); }, {0xA5}, ZUMF_SLOT_TOUCH_BYTE, -201},
        {"QXTouchReset", [](int32_t h) { return QXTouchReset(h); }, {}, ZUMF_SLOT_TOUCH_RESET, -201},
        {"QXTouchBit", [](int32_t h) { return QXTouchBit(h, 1); }, {1}, ZUMF_SLOT_TOUCH_BIT, -201},
        {"QXClose", [](int32_t h) { return QXClose(h); }, {}, ZUMF_SLOT_CLOSE, -201},
        {"QXProgramPulse", [](int32_t h) { return QXProgramPulse(h); }, {}, ZUMF_SLOT_PROGRAM_PULSE, -3},
        {"QXPortSetup", [](int32_t h) { return QXPortSetup(h); }, {}, ZUMF_SLOT_PORT_SETUP, -201},
        {"QXLine", [](int32_t h) { return QXLine(h, 0x12345678); }, {0x12345678}, ZUMF_SLOT_LINE, -3},
        {"QXSkeinCom", [](int32_t h) { return QXSkeinCom(h, 1, -2); }, {1, -2}, ZUMF_SLOT_SKEIN_COM, -3},
        {"QXSkeinLevel", [](int32_t h) { return QXSkeinLevel(h, 3, -4, 5); }, {3, -4, 5}, ZUMF_SLOT_SKEIN_LEVEL, -3},
        {"QXEndSession", [](int32_t h) { return QXEndSession(h); }, {}, ZUMF_SLOT_END_SESSION, -201},
        {"QXValidSession", [](int32_t h) { return QXValidSession(h); }, {}, ZUMF_SLOT_VALID_SESSION, -201},
        {"QXSearch", [s](int32_t h) { return QXSearch(h, s, 1, 0, 0xF0); }, {Ptr(s), 1, 0, 0xF0}, ZUMF_SLOT_SEARCH,
         -201},
        {"QXAccess", [s](int32_t h) { return QXAccess(h, s); }, {Ptr(s)}, ZUMF_SLOT_ACCESS, -201},
        {"QXOverAccess", [s](int32_t h) { return QXOverAccess(h, s); }, {Ptr(s)}, ZUMF_SLOT_OVER_ACCESS, -201},
        {"QXStrongAccess", [s](int32_t h) { return QXStrongAccess(h, s); }, {Ptr(s)}, ZUMF_SLOT_STRONG_ACCESS, -201},
        {"QXStrongAlarmAccess", [s](int32_t h) { return QXStrongAlarmAccess(h, s); }, {Ptr(s)},
         ZUMF_SLOT_STRONG_ALARM_ACCESS, -201},
        {"QXRom", [s](int32_t h) { return QXRom(h, s, g_rom); }, {Ptr(s), Ptr(g_rom)}, ZUMF_SLOT_ROM, -201},
        {"QXFamilySearchSetup", [s](int32_t h) { return QXFamilySearchSetup(h, s, 0x10C); }, {Ptr(s), 0x10C},
         ZUMF_SLOT_FAMILY_SEARCH_SETUP, -201},
        {"QXSkipFamily", [s](int32_t h) { return QXSkipFamily(h, s); }, {Ptr(s)}, ZUMF_SLOT_SKIP_FAMILY, -201},
        {"QXAutoOverDrive", [s](int32_t h) { return QXAutoOverDrive(h, s, 7); }, {Ptr(s), 7},
         ZUMF_SLOT_AUTO_OVER_DRIVE, -201},
        {"QXReadPacket", [s, b](int32_t h) { return QXReadPacket(h, s, 7, b, 29); }, {Ptr(s), 7, Ptr(b), 29},
         ZUMF_SLOT_READ_PACKET, -201},
        {"QXWritePacket", [s, b](int32_t h) { return QXWritePacket(h, s, -8, b, 12); }, {Ptr(s), -8, Ptr(b), 12},
         ZUMF_SLOT_WRITE_PACKET, -201},
        {"QXBlockIO", [b](int32_t h) { return QXBlockIO(h, b, 5); }, {Ptr(b), 5}, ZUMF_SLOT_BLOCK_IO, -201},
        {"QXExtendedReadPage", [s, b](int32_t h) { return QXExtendedReadPage(h, s, 9, b, 1); },
         {Ptr(s), 9, Ptr(b), 1}, ZUMF_SLOT_EXTENDED_READ_PAGE, -201},
        {"QXProgramByte", [s](int32_t h) { return QXProgramByte(h, s, 0x55, 0x123, 1, &g_bits, 2); },
         {Ptr(s), 0x55, 0x123, 1, Ptr(&g_bits), 2}, ZUMF_SLOT_PROGRAM_BYTE, -201},
        {"QXProgramBlock", [s, b](int32_t h) { return QXProgramBlock(h, s, b, 10, 0x40, &g_bits); },
         {Ptr(s), Ptr(b), 10, 0x40, Ptr(&g_bits)}, ZUMF_SLOT_PROGRAM_BLOCK, -201},
        {"QXBlockStream", [b](int32_t h) { return QXBlockStream(h, b, 6); }, {Ptr(b), 6}, ZUMF_SLOT_BLOCK_STREAM, -3},
        {"QXGetAdapterSpec", [b](int32_t h) { return QXGetAdapterSpec(h, b); }, {Ptr(b)}, ZUMF_SLOT_GET_ADAPTER_SPEC,
         -201},
    };
}

TEST(Forwarders, EachReachesItsOwnEntryWithItsArgumentsAndReturnsItsResult) {
    SimBus bus;
    bus.WriteRegistry(RegText("TYPE3", kAllEntries));
    const int32_t handle = QXExtendedStartSession(4, kAllEntriesType, nullptr);
    ASSERT_EQ(handle, ExpectedHandle(kAllEntriesType, 4));
    DriverRecord record(kAllEntries);
    ASSERT_TRUE(record.ok());
    for (const Forwarder &f : Forwarders()) {
        SCOPED_TRACE(f.entry);
        // Leaves only the calls of the current row in the record, including for the first row,
        // where the session start has already been recorded.
        record.Clear();
        // The test driver answers 1 for these two entries and not the value derived from the slot.
        // The recorded entry name below still shows that the right one was reached.
        const int16_t expected = (f.slot == ZUMF_SLOT_VALID_SESSION || f.slot == ZUMF_SLOT_PORT_SETUP)
                                     ? 1
                                     : SlotResult(f.slot);
        // The QXEndSession row is followed by others that must still reach the driver, so ending a
        // session must not unload it.
        EXPECT_EQ(f.call(handle), expected);
        const auto calls = record.Calls();
        ASSERT_EQ(calls.size(), 1u);  // a plain forwarder calls nothing else
        EXPECT_STREQ(calls[0].entry, f.entry);
        // The driver gets the handle first and unchanged, high bits included.
        std::vector<int64_t> args = {handle};
        args.insert(args.end(), f.args.begin(), f.args.end());
        EXPECT_EQ(Args(calls[0]), args);
    }
}

TEST(Forwarders, TypeWithoutLoadedDriverAnswersTheFailureCodeAndLoadsNothing) {
    SimBus bus;
    const std::string copy = bus.dir() + "/never_started.so";
    std::filesystem::copy_file(kRequiredOnly, copy);
    bus.WriteRegistry(RegText("TYPE7", copy));  // configured, but no session start for type 7
    // Made up by hand as 0x5071, that is type 7 and number 1, because a start would load the
    // driver.
    const int32_t handle = 0x5000 | (kNeverStartedType << 4) | 1;
    for (const Forwarder &f : Forwarders()) {
        SCOPED_TRACE(f.entry);
        // The failure code depends on the function: -3 for some, such as QXLine and QXSkeinCom,
        // and -201 for the rest.
        EXPECT_EQ(f.call(handle), f.missing);
    }
    // The registry names a usable file, so this shows that a forwarder does not load a driver on
    // demand.
    EXPECT_FALSE(IsLoaded(copy));
}

TEST(Forwarders, DriverWithRequiredEntriesOnlyGetsEmptyOptionalSlotsAndTheFallbacks) {
    SimBus bus;
    bus.WriteRegistry(RegText("TYPE8", kRequiredOnly));
    const int32_t handle = QXExtendedStartSession(1, kRequiredOnlyType, nullptr);
    ASSERT_EQ(handle, ExpectedHandle(kRequiredOnlyType, 1));
    DriverRecord record(kRequiredOnly);
    ASSERT_TRUE(record.ok());
    // Drops what the session start recorded, so the check for an empty record below covers the
    // four optional calls only.
    record.Clear();
    EXPECT_EQ(QXProgramPulse(handle), -3);
    EXPECT_EQ(QXLine(handle, 1), -3);
    EXPECT_EQ(QXSkeinCom(handle, 1, 0), -3);
    EXPECT_EQ(QXSkeinLevel(handle, 0, 1, 0), -3);
    // The -3 comes from the library itself; none of the four calls was passed on to some other
    // entry of the driver.
    EXPECT_TRUE(record.Calls().empty());

    // The library's block stream is in the slot, built from the driver's QXTouchByte.
    uint8_t block[3] = {0x11, 0x22, 0x33};
    EXPECT_EQ(QXBlockStream(handle, block, 3), 3);
    std::vector<int64_t> sent;
    // args[0] is the handle and args[1] the byte to send. The list therefore shows the bytes in
    // the order they went out.
    for (const TestDriverCall &c : record.CallsTo("QXTouchByte")) sent.push_back(c.args[1]);
    EXPECT_EQ(sent, (std::vector<int64_t>{0x11, 0x22, 0x33}));
    // The test driver returns the same value for each touched byte, and the buffer keeps its low 8
    // bits. All three bytes are thus replaced by one sampled value, which shows that the answers
    // are written back over the data sent.
    const uint8_t sampled = static_cast<uint8_t>(SlotResult(ZUMF_SLOT_TOUCH_BYTE));
    EXPECT_EQ(std::vector<uint8_t>(block, block + 3), (std::vector<uint8_t>{sampled, sampled, sampled}));
}

// The counterpart to the fallback test: when a driver exports these entries itself, the library
// has to call them and hand back their results.
TEST(Forwarders, DriverOwnSearchEntriesReplaceTheFallbacks) {
    SimBus bus;
    bus.WriteRegistry(RegText("TYPE3", kAllEntries));
    const int32_t handle = QXExtendedStartSession(0, kAllEntriesType, nullptr);
    ASSERT_EQ(handle, ExpectedHandle(kAllEntriesType, 0));
    DriverRecord record(kAllEntries);
    ASSERT_TRUE(record.ok());
    struct Case {
        const char *entry;
        int16_t (*call)(int32_t, uint8_t *);
        ZumfDriverSlot slot;
    };
    const Case cases[] = {{"QXFirst", QXFirst, ZUMF_SLOT_FIRST},
                          {"QXNext", QXNext, ZUMF_SLOT_NEXT},
                          {"QXFirstAlarm", QXFirstAlarm, ZUMF_SLOT_FIRST_ALARM},
                          {"QXNextAlarm", QXNextAlarm, ZUMF_SLOT_NEXT_ALARM}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        record.Clear();
        EXPECT_EQ(c.call(handle, g_state), SlotResult(c.slot));
        const auto calls = record.CallsTo(c.entry);
        ASSERT_EQ(calls.size(), 1u);
        // The caller's state buffer goes through as the same pointer, with no argument added.
        EXPECT_EQ(Args(calls[0]), (std::vector<int64_t>{handle, Ptr(g_state)}));
    }
}

// ---- Configuration and version queries ------------------------------------------------------

struct DefaultPortCase {
    const char *what;
    std::string registry;  // whole file; empty = no file
    int16_t result, number, type;
};

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";
// Key lines in a registry file hold plain backslashes. Only quoted value text is escaped, so this
// line does not go through RegText.
const std::string kPortKeyLine = "[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n";

TEST(DefaultPort, ReadsTheRegistryValuesAsDecimalText) {
    const std::vector<DefaultPortCase> cases = {
        {"number 1 type 5", kHeader + kPortKeyLine + RegText("DefaultPortNum", "1") + RegText("DefaultPortType", "5"), 1,
         1, 5},
        {"key without values", kHeader + kPortKeyLine, 1, 0, 0},
        {"type is no number", kHeader + kPortKeyLine + RegText("DefaultPortNum", "3") + RegText("DefaultPortType", "x"),
         1, 3, 0},
        {"leading digits and sign, no range check",
         kHeader + kPortKeyLine + RegText("DefaultPortNum", " -3abc") + RegText("DefaultPortType", "99"), 1, -3, 99},
        {"truncated to 16 bits", kHeader + kPortKeyLine + RegText("DefaultPortNum", "70000"), 1, 70000 - 65536, 0},
        // Any value with a non-zero size is read as text: the dword 0x37 is the bytes "7\0\0\0".
        {"non-string with a size", kHeader + kPortKeyLine + "\"DefaultPortType\"=dword:00000037\n", 1, 0, 7},
        {"key missing", kHeader + "[HKEY_LOCAL_MACHINE\\Software\\Elsewhere]\n", -2, 0, 0},
        {"no registry file", "", -2, 0, 0},
    };
    SimBus bus;
    for (const DefaultPortCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file of the previous case, or the one SimBus left, so that an empty registry
        // text really means no file.
        std::filesystem::remove(bus.RegistryPath());
        if (!c.registry.empty()) zumf_test::WriteFile(bus.RegistryPath(), c.registry);
        // 77 is in none of the expected results, so an output that was left unwritten shows up. A
        // missing key returns -2 but still sets both outputs to 0.
        int16_t number = 77, type = 77;
        EXPECT_EQ(QXReadDefaultPort(&number, &type), c.result);
        // The text is read as far as it forms a number: " -3abc" gives -3 and "x" gives 0. 70000
        // does not fit in 16 bits and comes out as 4464.
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(type, c.type);
    }
}

TEST(DefaultPort, NullPointerIsRejected) {
    SimBus bus;
    int16_t value = 77;
    EXPECT_EQ(QXReadDefaultPort(nullptr, &value), -2);
    EXPECT_EQ(QXReadDefaultPort(&value, nullptr), -2);
    // The valid pointer keeps its 77, so the null check comes before any output is written. This
    // differs from a missing key, which clears both.
    EXPECT_EQ(value, 77);
}

TEST(Version, GetVersionWritesExactly38Bytes) {
    uint8_t buffer[64];
    // Fills the buffer with a value that the text does not contain, so a write past the end can be
    // seen.
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_EQ(Get_Version(reinterpret_cast<char *>(buffer)), 1);
    const char expected[] = "FF ZUMF32 V3.21 03/15/04 (ZUMF32.DLL)";
    static_assert(sizeof expected == 38, "37 characters and the zero");
    // Compares 38 bytes and so includes the terminating zero, which a string comparison could not
    // tell from a zero further on.
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof expected), 0);
    // The first byte after the terminator, at index 38, must still hold the fill value.
    EXPECT_EQ(buffer[38], 0xAA);
}

TEST(Version, TypeVersionComesFromTheDriver) {
    SimBus bus;
    bus.WriteRegistry(RegText("TYPE3", kAllEntries));
    char text[128] = "";
    EXPECT_EQ(QXGetTypeVersion(kAllEntriesType, text), SlotResult(ZUMF_SLOT_GET_VERSION));
    EXPECT_STREQ(text, "test driver libtest_driver_all_entries.so");
    DriverRecord record(kAllEntries);
    ASSERT_TRUE(record.ok());
    const auto calls = record.CallsTo("QXGetVersion");
    ASSERT_EQ(calls.size(), 1u);
    // The driver writes straight into the caller's buffer, as the recorded pointer is the one
    // passed in. The record is read before the second query, so it holds just one call.
    EXPECT_EQ(Args(calls[0]), (std::vector<int64_t>{Ptr(text)}));
    // The port type is masked to 4 bits; the loaded driver answers again without a new load.
    EXPECT_EQ(QXGetTypeVersion(0x10 | kAllEntriesType, text), SlotResult(ZUMF_SLOT_GET_VERSION));

    char sim_text[128] = "";
    // The simulator's driver returns its own positive value, so only the sign and a non-empty text
    // are checked.
    EXPECT_GT(QXGetTypeVersion(zumf_test::kFallbackPortType, sim_text), 0);
    EXPECT_GT(std::strlen(sim_text), 0u);
}

}  // namespace
