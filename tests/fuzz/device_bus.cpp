// SPDX-License-Identifier: MIT
#include "device_bus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_clock.h"
#include "fuzz_support.h"

namespace zumf_fuzz {

// Puts one simulated device, described by a row of this table, before the library and works
// through its file structure, calling Fail on results the checks rule out. SetupDeviceBus points
// the library at the simulator; for each input WriteDeviceBusFile and StartDeviceSession then
// prepare the device, and WalkFileStructure lists a directory, reads its files and recurses. The
// library calls share g_state, so a directory entered by one call is the one the next call lists.
// The program job helpers act on EPROM kinds alone.
const DeviceKind kDevices[] = {
    {0x0C, 8192, 0}, {0x0A, 2048, 0}, {0x06, 512, 0},   {0x08, 128, 0},    // NVRAM
    {0x14, 32, 0},   {0x23, 512, 0},                                        // EEPROM
    {0x18, 512, 0},  {0x1D, 512, 0},                                        // SHA, counter
    {0x09, 128, 8},  {0x0B, 2048, 320}, {0x0F, 8192, 512}, {0x12, 128, 8},  // EPROM
};
const size_t kDeviceCount = sizeof kDevices / sizeof kDevices[0];

uint8_t g_state[ZUMF_STATE_BUFFER_SIZE];

namespace {

// Shared by WriteDeviceBusFile and StartDeviceSession: both build the RomCode from it, so the
// device selected is the one in the bus file.
constexpr uint64_t kSerial = 0x00000000F022ull;
constexpr int kMaxDepth = 11;  // one more than the library allows, to see it refuse
constexpr int kMaxEntries = 40;
constexpr int kMaxFilesRead = 48;
constexpr int16_t kReadCapacity = 8192;

// Counts over the whole walk, not per directory. StartDeviceSession resets it, without which later
// inputs would soon read no files.
int g_files_read;

void ReadEveryFile(int32_t handle, const std::vector<Entry> &entries) {
    for (const Entry &e : entries) {
        if (e.extension() == kDirectoryExtension) continue;
        if (++g_files_read > kMaxFilesRead) return;
        const int length = ReadFileNamed(handle, e.bytes, kReadCapacity, nullptr);
        // A plain file one byte too long for the buffer does not fit.
        if (length > 0 && e.extension() < 100) {
            // This second read does not count toward the limit. A 28-byte file is reopened with
            // room for 27, and a 1-byte file with a capacity of 0.
            const int again = ReadFileNamed(handle, e.bytes, static_cast<int16_t>(length - 1), nullptr);
            if (again != ZUMF_FS_BUFFER_TOO_SMALL) Fail("a file longer than the buffer was read", again);
        }
    }
}

// Depth of the current directory, read back with QXChangeDirectory; at most the 10 levels a port
// slot holds.
int CurrentDepth(int32_t handle) {
    uint8_t path[ZUMF_DIRECTORY_PATH_SIZE] = {};
    const int16_t r = QXChangeDirectory(handle, g_state, 1, path);
    ExpectCode("QXChangeDirectory (read)", r, {ZUMF_OK, FS_COMMON});
    // -1 can never equal depth + 1, so WalkFileStructure also treats a failed read-back as an
    // error.
    if (r != ZUMF_OK) return -1;
    if (path[ZUMF_DIRECTORY_PATH_COUNT] > ZUMF_DIRECTORY_MAX_DEPTH)
        Fail("directory deeper than the path holds", path[ZUMF_DIRECTORY_PATH_COUNT]);
    return path[ZUMF_DIRECTORY_PATH_COUNT];
}

}  // namespace

void SetupDeviceBus() {
    const std::string &dir = ScratchDir();
    const std::string registry = dir + "/registry.reg";
    std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n";
    text += "\"TYPE1\"=\"" SKEINSIM_PATH "\"\n";
    WriteWholeFile(registry, text);
    setenv("ZUMF32_REGISTRY", registry.c_str(), 1);
    setenv("SKEINSIM_DIR", dir.c_str(), 1);
}

void WriteDeviceBusFile(const DeviceKind &kind, const uint8_t *data, size_t size) {
    std::vector<uint8_t> status(kind.status_size, 0xFF), memory(kind.memory_size, 0xFF);
    // One cursor runs through both loops, so status memory is filled first. For family 0x09, 20
    // input bytes give 8 status and 12 memory bytes and the other 116 stay 0xFF; input past 136
    // bytes is ignored.
    size_t at = 0;
    for (size_t i = 0; i < status.size() && at < size; ++i) status[i] = data[at++];
    for (size_t i = 0; i < memory.size() && at < size; ++i) memory[i] = data[at++];
    uint8_t rom[8];
    MakeRom(kind.family, kSerial, rom);
    std::string text = "{\"devices\": [{\"rom\": \"" + HexText(rom, 8) + "\", \"memory\": \"" +
                       HexText(memory.data(), memory.size()) + "\"";
    if (!status.empty()) text += ", \"status\": \"" + HexText(status.data(), status.size()) + "\"";
    text += ", \"alarm\": false}]}\n";
    WriteWholeFile(ScratchDir() + "/bus" + std::to_string(kDevicePortNumber) + ".json", text);
}

int32_t StartDeviceSession(const DeviceKind &kind) {
    AdvanceClock();
    g_files_read = 0;
    std::memset(g_state, 0, sizeof g_state);
    const int32_t handle = QXExtendedStartSession(kDevicePortNumber, kDevicePortType, nullptr);
    if (handle <= 0) Fail("the simulated bus did not start", handle);
    uint8_t rom[8];
    int16_t rom_shorts[8];
    MakeRom(kind.family, kSerial, rom);
    RomToShorts(rom, rom_shorts);
    ExpectCode("QXRom", QXRom(handle, g_state, rom_shorts), {ZUMF_OK});
    return handle;
}

void NameEntry(uint8_t *record, const uint8_t name[4], uint8_t extension) {
    std::memset(record, 0, ZUMF_FILE_ENTRY_SIZE);
    std::memcpy(record + ZUMF_FILE_ENTRY_NAME, name, 4);
    record[ZUMF_FILE_ENTRY_EXTENSION] = extension;
}

std::vector<Entry> ListDirectory(int32_t handle) {
    std::vector<Entry> entries;
    Entry e{};
    int16_t r = QXFirstFile(handle, g_state, e.bytes);
    ExpectCode("QXFirstFile", r, {ZUMF_FILE_ENTRY_RETURNED, ZUMF_NONE, FS_COMMON});
    // QXFirstFile reports an entry with ZUMF_FILE_ENTRY_RETURNED, QXNextFile with ZUMF_OK. Any
    // other code, failures included, ends the loop, and the entries gathered so far are returned.
    while (r == ZUMF_FILE_ENTRY_RETURNED || r == ZUMF_OK) {
        // Attribute 1 is a file's flag, 2 a directory's.
        const int attribute = e.bytes[ZUMF_FILE_ENTRY_ATTRIBUTE];
        if (attribute != 0 && attribute != (e.extension() == kDirectoryExtension ? 2 : 1))
            Fail("listed attribute not the kind's", attribute);
        entries.push_back(e);
        if (static_cast<int>(entries.size()) >= kMaxEntries) break;
        r = QXNextFile(handle, g_state, e.bytes);
        ExpectCode("QXNextFile", r, {ZUMF_OK, ZUMF_NONE, ZUMF_FILE_ENTRY_RETURNED, FS_COMMON});
        if (r == ZUMF_FILE_ENTRY_RETURNED) break;  // it started over: the listing has ended
    }
    return entries;
}

int ReadFileNamed(int32_t handle, const uint8_t *listed, int16_t capacity, std::vector<uint8_t> *contents) {
    uint8_t record[ZUMF_FILE_ENTRY_SIZE];
    std::memset(record, 0, sizeof record);
    std::memcpy(record, listed, 5);
    // The raw byte, not Entry::extension(), which masks bit 7: a listed 0x81 is 129 here, above
    // 102, and must be refused, though the walk sees extension 1.
    const int extension = record[ZUMF_FILE_ENTRY_EXTENSION];
    const int16_t file = QXOpenFile(handle, g_state, record);
    ExpectCodeOrRange("QXOpenFile", file, 0, 3, {ZUMF_FS_BAD_NAME, ZUMF_FS_NO_FILE_HANDLE, ZUMF_FS_NOT_FOUND, FS_COMMON});
    if (extension > 102 && file != ZUMF_FS_BAD_NAME) Fail("open of an extension above 102", file);
    if (file < 0) return file;
    std::vector<uint8_t> buffer(capacity > 0 ? static_cast<size_t>(capacity) : 1);
    const int16_t length = QXReadFile(handle, g_state, file, buffer.data(), capacity);
    ExpectCodeOrRange("QXReadFile", length, 0, capacity,
                      {ZUMF_FS_BUFFER_TOO_SMALL, ZUMF_FS_BAD_FILE_HANDLE, ZUMF_FS_HANDLE_NOT_IN_USE,
                       ZUMF_FS_NOT_OPEN_FOR_READING, FS_COMMON});
    // A stored name starting with byte 0 leaves the open record looking free: close gives -16.
    if (record[ZUMF_FILE_ENTRY_NAME] == 0)
        ExpectCode("QXCloseFile", QXCloseFile(handle, g_state, file), {ZUMF_OK, ZUMF_FS_BAD_FILE_HANDLE});
    else
        ExpectCode("QXCloseFile", QXCloseFile(handle, g_state, file), {ZUMF_OK});
    // Reached after the close, so a failed read gives its handle back too; contents is then left
    // as it was.
    if (length >= 0 && contents) contents->assign(buffer.begin(), buffer.begin() + length);
    return length;
}

int16_t ChangeDirectory(int32_t handle, const uint8_t *name, bool from_root) {
    uint8_t path[ZUMF_DIRECTORY_PATH_SIZE] = {};
    // A null name gives a path of no levels, which with from_root means the root itself; otherwise
    // the path has the one level copied below.
    path[ZUMF_DIRECTORY_PATH_COUNT] = name ? 1 : 0;
    path[ZUMF_DIRECTORY_PATH_REFERENCE] = from_root ? '\\' : '.';
    if (name) std::memcpy(path + ZUMF_DIRECTORY_PATH_NAMES, name, 4);
    const int16_t r = QXChangeDirectory(handle, g_state, 0, path);
    ExpectCode("QXChangeDirectory", r, {ZUMF_OK, ZUMF_FS_CHDIR_FAILED, ZUMF_FS_BAD_NAME, FS_COMMON});
    return r;
}

// Returning true means the library is back in the directory it was in at the call. The entries are
// copied out before descending, because the recursion moves the one current directory and lists
// others.
bool WalkFileStructure(int32_t handle, int depth) {
    const std::vector<Entry> entries = ListDirectory(handle);
    ReadEveryFile(handle, entries);
    if (depth >= kMaxDepth) return true;
    for (const Entry &e : entries) {
        if (e.extension() != kDirectoryExtension || e.dot_entry()) continue;
        // At depth 10 this asks for an eleventh level, which has to be refused; were it accepted,
        // CurrentDepth would fail on a count above 10.
        if (ChangeDirectory(handle, e.bytes, false) != ZUMF_OK) continue;
        if (CurrentDepth(handle) != depth + 1) Fail("depth after a change into a directory", depth);
        if (!WalkFileStructure(handle, depth + 1)) return false;
        static const uint8_t kUp[4] = {'.', '.', ' ', ' '};
        // Without the way back up, the remaining entries would be looked up in the wrong
        // directory, so the whole walk stops.
        if (ChangeDirectory(handle, kUp, false) != ZUMF_OK) return false;
    }
    return true;
}

// The result is checked but not returned: a job that could not be created can show up later in
// RunProgramJob, which accepts ZUMF_FS_NO_PROGRAM_JOB.
void StartProgramJob(int32_t handle, const DeviceKind &kind) {
    if (!kind.eprom()) return;
    ExpectCode("QXCreateProgramJob", QXCreateProgramJob(handle, g_state),
               {ZUMF_OK, ZUMF_FS_DEVICE_UNUSABLE, ZUMF_FS_NOT_OPEN_FOR_READING, ZUMF_FS_TRANSPORT_FAILED,
                ZUMF_FS_NOT_ALLOWED, ZUMF_SESSION_INVALID, ZUMF_FS_BUS_ERROR, ZUMF_FS_DAMAGED});
}

int16_t RunProgramJob(int32_t handle, const DeviceKind &kind) {
    // ZUMF_OK for the other kinds lets callers go on the same way whether or not a job was needed.
    if (!kind.eprom()) return ZUMF_OK;
    const int16_t r = QXDoProgramJob(handle, g_state);
    ExpectCode("QXDoProgramJob", r,
               {ZUMF_OK, ZUMF_FS_NO_PROGRAM_JOB, ZUMF_FS_NO_SPACE, ZUMF_FS_PAGE_STUCK, ZUMF_FS_BUS_ERROR,
                ZUMF_FS_NOT_ALLOWED, ZUMF_FS_NOT_OPEN_FOR_READING, ZUMF_SESSION_INVALID, ZUMF_FS_TRANSPORT_FAILED});
    return r;
}

}  // namespace zumf_fuzz
