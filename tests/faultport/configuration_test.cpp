// SPDX-License-Identifier: MIT
// The wrapper's configuration: malformed texts are refused and leave the old configuration in
// force, a missing or unusable parent makes the session start fail, and a child process (the zumf
// tool) takes its faults from FAULTPORT_CONFIG.
#include <dlfcn.h>

#include "fault_fixture.h"
#include "faultport_control.h"

namespace faultport_test {
namespace {

const Rom kDevice = MakeRom(0x0C, 0x5566);

// The wrapper's own entry, for texts a JSON value cannot express.
int32_t ConfigureText(const std::string &text) {
    // The static lambda runs once, on the first call, and the module stays open so the pointer
    // remains usable. If the library or its entry cannot be found the pointer is null and the
    // result is -1. That is not the 0 of a refusal, so the malformed cases fail instead of passing
    // by accident.
    static auto configure = [] {
        void *module = dlopen(zumf_test::DriverPath(Driver::Faulty), RTLD_NOW);
        return module ? reinterpret_cast<int32_t (*)(const char *)>(dlsym(module, "FaultPortConfigure")) : nullptr;
    }();
    return configure ? configure(text.c_str()) : -1;
}

// The rest goes in verbatim before the closing brace, so it has to bring its own leading comma.
// With a parent always present, a refusal cannot be put down to the missing one that the NoParent
// case covers.
std::string WithParent(const std::string &rest) {
    return std::string("{\"parent\": \"") + zumf_test::DriverPath(Driver::Fallback) + "\"" + rest + "}";
}

struct MalformedCase {
    const char *name;
    std::string text;
};

class MalformedTest : public FaultBusTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedTest, IsRefusedAndTheOldConfigurationStays) {
    StartWith(kDevice);
    // From the first reset after this call on, presence is lost. The count of exactly 1 below
    // shows that an access costs one reset and that counting started anew here, not at the session
    // start. It is an assertion because the later counts build on it.
    Configure({{"lost_presence", {{"call", 1}, {"persistent", true}}}});
    EXPECT_NE(Access(), 1);
    ASSERT_EQ(FaultPort::Count("QXTouchReset"), 1);

    EXPECT_EQ(ConfigureText(GetParam().text), 0);
    // Still lost presence, and the counters run on from before the refused text.
    EXPECT_NE(Access(), 1);
    // One reset before the refused text and one after make 2. Counters cleared by the refusal
    // would show 1 here, and a dropped rule would leave the injected count at 1.
    EXPECT_EQ(FaultPort::Count("QXTouchReset"), 2);
    EXPECT_EQ(FaultPort::Count("injected"), 2);
}

// Each text is meant to be wrong in one respect, so a case points at one check. UnknownKey lacks
// the final s of the accepted power_lost_after_writes, CallZero relies on calls being numbered
// from 1, and TwoSchedules joins two schedules that are each valid alone.
const MalformedCase kMalformed[] = {
    {"NotJson", "{\"parent\": "},
    {"NotAnObject", "[1, 2]"},
    {"NoParent", "{\"faults\": []}"},
    {"EmptyParent", "{\"parent\": \"\"}"},
    {"UnknownKey", WithParent(", \"power_lost_after_write\": 1")},
    {"UnknownEntry", WithParent(", \"faults\": [{\"entry\": \"QXTouchWord\", \"call\": 1}]")},
    {"CallZero", WithParent(", \"faults\": [{\"entry\": \"QXTouchByte\", \"call\": 0}]")},
    {"NoSchedule", WithParent(", \"faults\": [{\"entry\": \"QXTouchByte\"}]")},
    {"TwoSchedules", WithParent(", \"faults\": [{\"entry\": \"QXTouchByte\", \"call\": 1, \"probability\": 0.5}]")},
    {"ProbabilityAboveOne", WithParent(", \"faults\": [{\"entry\": \"QXTouchBit\", \"probability\": 1.5}]")},
    {"PersistentNotBoolean", WithParent(", \"lost_presence\": {\"probability\": 0.5, \"persistent\": 1}")},
    {"ResultBeyond16Bits", WithParent(", \"faults\": [{\"entry\": \"QXTouchByte\", \"call\": 1, \"result\": 70000}]")},
    {"FaultsNotArray", WithParent(", \"faults\": {\"entry\": \"QXTouchByte\", \"call\": 1}")},
    {"NegativeRate", WithParent(", \"read_flip_rate\": -0.1")},
    {"NegativeSeed", WithParent(", \"read_flip_seed\": -1")},
    {"NegativeCut", WithParent(", \"power_lost_after_writes\": -1")},
    {"CutNotInteger", WithParent(", \"power_lost_after_writes\": \"3\"")},
};

INSTANTIATE_TEST_SUITE_P(Faulty, MalformedTest, ::testing::ValuesIn(kMalformed),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Parent ----------------------------------------------------------------------------

struct ParentCase {
    const char *name;
    // Empty stands for a path inside the bus directory, which is known only once the fixture
    // exists.
    std::string parent;
};

class ParentTest : public FaultBusTest, public ::testing::WithParamInterface<ParentCase> {};

TEST_P(ParentTest, SessionStartFailsUntilAUsableParentIsConfigured) {
    // StartWith is no help here, because it asserts that the session starts.
    bus.Add(kDevice);
    bus.Save();
    std::string parent = GetParam().parent;
    if (parent.empty()) parent = bus.dir() + "/no-such-driver.so";
    // Configure itself must succeed: an unusable parent is not a malformed text, and the failure
    // shows only when a session is started.
    Configure({{"parent", parent}});
    EXPECT_LE(bus.Start(), 0);
    EXPECT_LE(bus.Start(), 0);  // a second try fails the same way

    // The start must now succeed in the same process, so the two failed attempts may leave nothing
    // behind that blocks a later one.
    ASSERT_TRUE(FaultPort::Off());
    ASSERT_GT(bus.Start(), 0);
    ASSERT_EQ(First(), 1);
    EXPECT_EQ(bus.Current(), kDevice);
}

INSTANTIATE_TEST_SUITE_P(Faulty, ParentTest,
                         ::testing::Values(ParentCase{"Missing", ""},
                                           // loads, but is no port driver
                                           ParentCase{"NotADriver", "libm.so.6"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A child process configured by FAULTPORT_CONFIG -------------------------------------

struct ChildCase {
    const char *name;
    json faults;  // merged into the configuration file
    // Length expected for the devices array in the tool's JSON output; the bus holds two devices.
    size_t found;
};

class ChildTest : public FaultBusTest, public ::testing::WithParamInterface<ChildCase> {};

TEST_P(ChildTest, ToolSearchRunsWithTheFileConfiguration) {
    const ChildCase &c = GetParam();
    bus.Add(kDevice);
    bus.Add(MakeRom(0x23, 0x7788));
    bus.Save();
    // A copy, since the parameter is const and still needs its parent. The child has its own
    // instance of the wrapper, so what Configure sets in this process does not reach it and the
    // file has to carry everything.
    json config = c.faults;
    config["parent"] = zumf_test::DriverPath(Driver::Fallback);
    const std::string config_path = bus.dir() + "/faults.json";
    zumf_test::WriteFile(config_path, config.dump());

    const zumf_test::ProcessResult r = zumf_test::RunProgram(
        {ZUMF_TOOL_PATH, "--json", "--port", "3:0", "search"},
        {"SKEINSIM_DIR=" + bus.dir(), "ZUMF32_REGISTRY=" + bus.RegistryPath(), "FAULTPORT_CONFIG=" + config_path});
    // The lost presence case must exit with 0 as well: a search that finds nobody is a result, not
    // an error.
    ASSERT_EQ(r.status, 0) << r.err;
    // With exceptions turned off, unparsable output gives a discarded value. The object check then
    // fails and prints the output.
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["devices"].size(), c.found) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Faulty, ChildTest,
                         ::testing::Values(ChildCase{"NoFaults", json::object(), 2},
                                           ChildCase{"LostPresence",
                                                     {{"lost_presence", {{"call", 1}, {"persistent", true}}}}, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// Without a configuration file the child's session start fails: the tool reports the failure.
TEST_F(FaultBusTest, ChildWithoutConfigurationCannotStartASession) {
    bus.Add(kDevice);
    bus.Save();
    const zumf_test::ProcessResult r = zumf_test::RunProgram(
        {ZUMF_TOOL_PATH, "--port", "3:0", "search"},
        {"SKEINSIM_DIR=" + bus.dir(), "ZUMF32_REGISTRY=" + bus.RegistryPath(), "FAULTPORT_CONFIG="});
    EXPECT_NE(r.status, 0);
    // The exit status alone could come from any other failure, such as a bad argument. The message
    // ties it to the wrapper, so its wording has to match the driver's.
    EXPECT_NE(r.err.find("faultport: no parent driver configured"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace faultport_test
