// SPDX-License-Identifier: MIT
// The shared object exports exactly the application interface: every name, nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "sim_bus.h"

namespace {

// Every exported function of the interface. On POSIX the family-record function is GetFamilySpec
// (the Windows DLL exports it as _GetFamilySpec@12).
const std::set<std::string> kInterface = {
    "QXStartSession", "QXExtendedStartSession", "QXEndSession", "QXValidSession", "QXGetTypeVersion",
    "QXSetup", "QXClose", "QXPortSetup", "QXTouchReset", "QXTouchByte", "QXTouchBit", "QXProgramPulse",
    "QXLine", "QXSkeinCom", "QXSkeinLevel", "QXGetAdapterSpec", "QXReadDefaultPort", "Get_Version", "QXRom",
    "QXFirst", "QXNext", "QXFirstAlarm", "QXNextAlarm", "QXSearch", "QXFamilySearchSetup", "QXSkipFamily",
    "QXSearchState", "QXAccess", "QXOverAccess", "QXStrongAccess", "QXStrongAlarmAccess", "QXAutoOverDrive",
    "QXCRC", "QXGetFamilySpec", "GetFamilySpec", "QXBlockIO", "QXBlockStream", "QXReadPacket",
    "QXExtendedReadPage", "QXWritePacket", "QXProgramByte", "QXProgramBlock", "QXFirstFile", "QXNextFile",
    "QXChangeDirectory", "QXOpenFile", "QXReadFile", "QXCloseFile", "QXCreateFile", "QXWriteFile", "QXReplaceFile",
    "QXDeleteFile", "QXAttribute", "QXReNameFile", "QXFormat", "QXDirectoryMR", "QXWriteAddFile",
    "QXTerminateAddFile", "QXCreateProgramJob", "QXDoProgramJob"};

// Runs nm on the library and keeps the names it defines. A pipe that cannot be opened gives an
// empty set, which the caller must test before comparing.
std::set<std::string> DefinedDynamicSymbols(const std::string &library) {
    std::set<std::string> names;
    std::string cmd = "nm -D --defined-only --format=posix '" + library + "'";
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe) return names;
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
        std::string s(line);
        // The POSIX format puts the name first and the type letter second: "QXFirst T 1a40 2c"
        // gives QXFirst and T.
        std::string name = s.substr(0, s.find(' '));
        // The length test keeps substr from starting past the end, which would throw, on a line
        // that has no type.
        std::string kind = s.size() > name.size() + 1 ? s.substr(name.size() + 1, 1) : "";
        // Code, data, weak and indirect function symbols count as exports. Absolute ones, type A,
        // such as version node names, do not.
        if (kind == "T" || kind == "W" || kind == "D" || kind == "B" || kind == "R" || kind == "V" || kind == "i")
            names.insert(name);
    }
    pclose(pipe);
    return names;
}

TEST(Exports, SharedObjectExportsExactlyTheInterface) {
    const std::string library = std::string(ZUMF_BINARY_DIR) + "/lib/libzumf32.so";
    std::set<std::string> actual = DefinedDynamicSymbols(library);
    // Stops here, so a failed nm run is not reported as a library with every export missing.
    ASSERT_FALSE(actual.empty()) << "could not list the dynamic symbols of " << library;

    std::set<std::string> missing, extra;
    // set_difference needs both ranges sorted alike, which std::set guarantees. One pass per
    // direction separates missing names from extra ones.
    std::set_difference(kInterface.begin(), kInterface.end(), actual.begin(), actual.end(),
                        std::inserter(missing, missing.end()));
    std::set_difference(actual.begin(), actual.end(), kInterface.begin(), kInterface.end(),
                        std::inserter(extra, extra.end()));
    std::string missing_text, extra_text;
    for (const auto &n : missing) missing_text += n + " ";
    for (const auto &n : extra) extra_text += n + " ";
    EXPECT_TRUE(missing.empty()) << "missing exports: " << missing_text;
    EXPECT_TRUE(extra.empty()) << "exports that are not part of the interface: " << extra_text;
}

TEST(Exports, InterfaceListHasEveryFunctionOnce) { EXPECT_EQ(kInterface.size(), 60u); }

}  // namespace
