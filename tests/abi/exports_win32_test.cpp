// SPDX-License-Identifier: MIT
// ZUMF32.DLL exports exactly the application interface: every name plain, the family-record
// function under its decorated name _GetFamilySpec@12, and nothing else. Read from the export
// directory of the DLL this test program was linked against.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <string>

#include "zumf32.h"

namespace {

const std::set<std::string> kInterface = {
    "QXStartSession", "QXExtendedStartSession", "QXEndSession", "QXValidSession", "QXGetTypeVersion",
    "QXSetup", "QXClose", "QXPortSetup", "QXTouchReset", "QXTouchByte", "QXTouchBit", "QXProgramPulse",
    "QXLine", "QXSkeinCom", "QXSkeinLevel", "QXGetAdapterSpec", "QXReadDefaultPort", "Get_Version", "QXRom",
    "QXFirst", "QXNext", "QXFirstAlarm", "QXNextAlarm", "QXSearch", "QXFamilySearchSetup", "QXSkipFamily",
    "QXSearchState", "QXAccess", "QXOverAccess", "QXStrongAccess", "QXStrongAlarmAccess", "QXAutoOverDrive",
    "QXCRC", "QXGetFamilySpec", "_GetFamilySpec@12", "QXBlockIO", "QXBlockStream", "QXReadPacket",
    "QXExtendedReadPage", "QXWritePacket", "QXProgramByte", "QXProgramBlock", "QXFirstFile", "QXNextFile",
    "QXChangeDirectory", "QXOpenFile", "QXReadFile", "QXCloseFile", "QXCreateFile", "QXWriteFile", "QXReplaceFile",
    "QXDeleteFile", "QXAttribute", "QXReNameFile", "QXFormat", "QXDirectoryMR", "QXWriteAddFile",
    "QXTerminateAddFile", "QXCreateProgramJob", "QXDoProgramJob"};

std::set<std::string> ExportedNames(HMODULE module) {
    std::set<std::string> names;
    const auto *base = reinterpret_cast<const uint8_t *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (entry.VirtualAddress == 0) return names;
    const auto *directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + entry.VirtualAddress);
    const auto *name_table = reinterpret_cast<const DWORD *>(base + directory->AddressOfNames);
    for (DWORD i = 0; i < directory->NumberOfNames; ++i) names.insert(reinterpret_cast<const char *>(base + name_table[i]));
    return names;
}

TEST(Win32Exports, DllExportsExactlyTheInterface) {
    // Linked through the import library: this call makes the loader map the DLL.
    char version[ZUMF_VERSION_TEXT_SIZE];
    ASSERT_EQ(Get_Version(version), 1);
    HMODULE module = GetModuleHandleA("ZUMF32.DLL");
    ASSERT_NE(module, nullptr);
    const std::set<std::string> actual = ExportedNames(module);
    std::string missing, extra;
    for (const std::string &name : kInterface)
        if (!actual.count(name)) missing += name + " ";
    for (const std::string &name : actual)
        if (!kInterface.count(name)) extra += name + " ";
    EXPECT_EQ(missing, "");
    EXPECT_EQ(extra, "");
    EXPECT_EQ(actual.size(), 60u);
}

// Every export is reached by its plain name, and the family-record function only decorated.
TEST(Win32Exports, NamesResolveAsApplicationsLookThemUp) {
    HMODULE module = LoadLibraryA("ZUMF32.DLL");
    ASSERT_NE(module, nullptr);
    EXPECT_NE(GetProcAddress(module, "QXFirst"), nullptr);
    EXPECT_NE(GetProcAddress(module, "_GetFamilySpec@12"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "GetFamilySpec"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "QXFirst@8"), nullptr);
    FreeLibrary(module);
}

}  // namespace

#endif  // _WIN32
