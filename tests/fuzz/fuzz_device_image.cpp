// SPDX-License-Identifier: MIT
// Fuzz target: a device whose memory (and EPROM status memory) is the input, on the simulated bus
// reached through the registry and the library's driver loader. The file structure is walked
// completely (listing, every directory, every file opened and read), then one file is created,
// written, read back and deleted.
//
// Input: byte 0 picks the device from kDevices; for EPROM devices the status memory follows, then
// the data memory; both are padded with 0xFF (unprogrammed, blank).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "zumf32.h"

namespace {

struct DeviceKind {
    uint8_t family;
    size_t memory_size;
    size_t status_size;  // EPROM status memory; 0 for the others
};

constexpr DeviceKind kDevices[] = {
    {0x0C, 8192, 0}, {0x0A, 2048, 0}, {0x06, 512, 0},   {0x08, 128, 0},    // NVRAM
    {0x14, 32, 0},   {0x23, 512, 0},                                        // EEPROM
    {0x18, 512, 0},  {0x1D, 512, 0},                                        // SHA, counter
    {0x09, 128, 8},  {0x0B, 2048, 320}, {0x0F, 8192, 512}, {0x12, 128, 8},  // EPROM
};

constexpr int16_t kPortType = 1;
constexpr int16_t kPortNumber = 0;
constexpr int kMaxDepth = 11;  // one more than the library allows, to see it refuse
constexpr int kMaxEntries = 40;
constexpr int kMaxFilesRead = 48;
constexpr int16_t kReadCapacity = 8192;
constexpr size_t kMaxWrite = 60;
constexpr int kDirectoryExtension = 127;

// Every file function may also give these: session, device check, program job, damaged structure,
// and the page access's bus and transport failures.
#define FS_COMMON ZUMF_SESSION_INVALID, ZUMF_FS_BUS_ERROR, ZUMF_FS_DEVICE_UNUSABLE, ZUMF_FS_DAMAGED, \
                  ZUMF_FS_TRANSPORT_FAILED, ZUMF_FS_NO_PROGRAM_JOB

// The clock the library sees: each input moves it on by more than the packet cache keeps a page,
// so no input is served pages cached from another. Sleeps (EEPROM copy waits) return at once.
uint32_t g_tick = 1000;
uint32_t FakeTick() { return g_tick; }
void NoSleep(uint32_t) {}

uint8_t g_state[ZUMF_STATE_BUFFER_SIZE];
int g_files_read;

void Setup() {
    const std::string &dir = zumf_fuzz::ScratchDir();
    const std::string registry = dir + "/registry.reg";
    std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n";
    text += "\"TYPE1\"=\"" SKEINSIM_PATH "\"\n";
    zumf_fuzz::WriteWholeFile(registry, text);
    setenv("ZUMF32_REGISTRY", registry.c_str(), 1);
    setenv("SKEINSIM_DIR", dir.c_str(), 1);
}

void WriteBusFile(const DeviceKind &kind, const uint8_t *data, size_t size) {
    std::vector<uint8_t> status(kind.status_size, 0xFF), memory(kind.memory_size, 0xFF);
    size_t at = 0;
    for (size_t i = 0; i < status.size() && at < size; ++i) status[i] = data[at++];
    for (size_t i = 0; i < memory.size() && at < size; ++i) memory[i] = data[at++];
    uint8_t rom[8];
    zumf_fuzz::MakeRom(kind.family, 0x00000000F022ull, rom);
    std::string text = "{\"devices\": [{\"rom\": \"" + zumf_fuzz::HexText(rom, 8) + "\", \"memory\": \"" +
                       zumf_fuzz::HexText(memory.data(), memory.size()) + "\"";
    if (!status.empty()) text += ", \"status\": \"" + zumf_fuzz::HexText(status.data(), status.size()) + "\"";
    text += ", \"alarm\": false}]}\n";
    zumf_fuzz::WriteWholeFile(zumf_fuzz::ScratchDir() + "/bus" + std::to_string(kPortNumber) + ".json", text);
}

struct Entry {
    uint8_t bytes[ZUMF_FILE_ENTRY_SIZE];
    int extension() const { return bytes[ZUMF_FILE_ENTRY_EXTENSION] & 0x7F; }
    bool dot_entry() const { return bytes[0] == '.'; }
};

void NameEntry(uint8_t *record, const char name[4], uint8_t extension) {
    std::memset(record, 0, ZUMF_FILE_ENTRY_SIZE);
    std::memcpy(record + ZUMF_FILE_ENTRY_NAME, name, 4);
    record[ZUMF_FILE_ENTRY_EXTENSION] = extension;
}

std::vector<Entry> List(int32_t handle) {
    std::vector<Entry> entries;
    Entry e{};
    int16_t r = QXFirstFile(handle, g_state, e.bytes);
    zumf_fuzz::ExpectCode("QXFirstFile", r, {ZUMF_FILE_ENTRY_RETURNED, ZUMF_NONE, FS_COMMON});
    while (r == ZUMF_FILE_ENTRY_RETURNED || r == ZUMF_OK) {
        // Attribute 1 is a file's flag, 2 a directory's.
        const int attribute = e.bytes[ZUMF_FILE_ENTRY_ATTRIBUTE];
        if (attribute != 0 && attribute != (e.extension() == kDirectoryExtension ? 2 : 1))
            zumf_fuzz::Fail("listed attribute not the kind's", attribute);
        entries.push_back(e);
        if (static_cast<int>(entries.size()) >= kMaxEntries) break;
        r = QXNextFile(handle, g_state, e.bytes);
        zumf_fuzz::ExpectCode("QXNextFile", r, {ZUMF_OK, ZUMF_NONE, ZUMF_FILE_ENTRY_RETURNED, FS_COMMON});
        if (r == ZUMF_FILE_ENTRY_RETURNED) break;  // it started over: the listing has ended
    }
    return entries;
}

// Opens and reads the file named by the listing entry; returns its length or the failing code.
int ReadFileNamed(int32_t handle, const uint8_t *listed, int16_t capacity, std::vector<uint8_t> *contents) {
    uint8_t record[ZUMF_FILE_ENTRY_SIZE];
    std::memset(record, 0, sizeof record);
    std::memcpy(record, listed, 5);
    const int extension = record[ZUMF_FILE_ENTRY_EXTENSION];
    const int16_t file = QXOpenFile(handle, g_state, record);
    zumf_fuzz::ExpectCodeOrRange("QXOpenFile", file, 0, 3,
                                 {ZUMF_FS_BAD_NAME, ZUMF_FS_NO_FILE_HANDLE, ZUMF_FS_NOT_FOUND, FS_COMMON});
    if (extension > 102 && file != ZUMF_FS_BAD_NAME) zumf_fuzz::Fail("open of an extension above 102", file);
    if (file < 0) return file;
    std::vector<uint8_t> buffer(capacity > 0 ? static_cast<size_t>(capacity) : 1);
    const int16_t length = QXReadFile(handle, g_state, file, buffer.data(), capacity);
    zumf_fuzz::ExpectCodeOrRange("QXReadFile", length, 0, capacity,
                                 {ZUMF_FS_BUFFER_TOO_SMALL, ZUMF_FS_BAD_FILE_HANDLE, ZUMF_FS_HANDLE_NOT_IN_USE,
                                  ZUMF_FS_NOT_OPEN_FOR_READING, FS_COMMON});
    // A stored name starting with byte 0 leaves the open record looking free: close gives -16.
    if (record[ZUMF_FILE_ENTRY_NAME] == 0)
        zumf_fuzz::ExpectCode("QXCloseFile", QXCloseFile(handle, g_state, file), {ZUMF_OK, ZUMF_FS_BAD_FILE_HANDLE});
    else
        zumf_fuzz::ExpectCode("QXCloseFile", QXCloseFile(handle, g_state, file), {ZUMF_OK});
    if (length >= 0 && contents) contents->assign(buffer.begin(), buffer.begin() + length);
    return length;
}

void ReadEveryFile(int32_t handle, const std::vector<Entry> &entries) {
    for (const Entry &e : entries) {
        if (e.extension() == kDirectoryExtension) continue;
        if (++g_files_read > kMaxFilesRead) return;
        const int length = ReadFileNamed(handle, e.bytes, kReadCapacity, nullptr);
        // A plain file one byte too long for the buffer does not fit.
        if (length > 0 && e.extension() < 100) {
            const int again = ReadFileNamed(handle, e.bytes, static_cast<int16_t>(length - 1), nullptr);
            if (again != ZUMF_FS_BUFFER_TOO_SMALL) zumf_fuzz::Fail("a file longer than the buffer was read", again);
        }
    }
}

int16_t ChangeDirectory(int32_t handle, const uint8_t *name, bool from_root) {
    uint8_t path[ZUMF_DIRECTORY_PATH_SIZE] = {};
    path[ZUMF_DIRECTORY_PATH_COUNT] = name ? 1 : 0;
    path[ZUMF_DIRECTORY_PATH_REFERENCE] = from_root ? '\\' : '.';
    if (name) std::memcpy(path + ZUMF_DIRECTORY_PATH_NAMES, name, 4);
    const int16_t r = QXChangeDirectory(handle, g_state, 0, path);
    zumf_fuzz::ExpectCode("QXChangeDirectory", r, {ZUMF_OK, ZUMF_FS_CHDIR_FAILED, FS_COMMON});
    return r;
}

// Depth of the current directory, read back with QXChangeDirectory; at most the 10 levels a port
// slot holds.
int CurrentDepth(int32_t handle) {
    uint8_t path[ZUMF_DIRECTORY_PATH_SIZE] = {};
    const int16_t r = QXChangeDirectory(handle, g_state, 1, path);
    zumf_fuzz::ExpectCode("QXChangeDirectory (read)", r, {ZUMF_OK, FS_COMMON});
    if (r != ZUMF_OK) return -1;
    if (path[ZUMF_DIRECTORY_PATH_COUNT] > ZUMF_DIRECTORY_MAX_DEPTH)
        zumf_fuzz::Fail("directory deeper than the path holds", path[ZUMF_DIRECTORY_PATH_COUNT]);
    return path[ZUMF_DIRECTORY_PATH_COUNT];
}

// Lists the current directory, reads its files and walks into each subdirectory; false when the
// walk could not come back up.
bool Walk(int32_t handle, int depth) {
    const std::vector<Entry> entries = List(handle);
    ReadEveryFile(handle, entries);
    if (depth >= kMaxDepth) return true;
    for (const Entry &e : entries) {
        if (e.extension() != kDirectoryExtension || e.dot_entry()) continue;
        if (ChangeDirectory(handle, e.bytes, false) != ZUMF_OK) continue;
        if (CurrentDepth(handle) != depth + 1) zumf_fuzz::Fail("depth after a change into a directory", depth);
        if (!Walk(handle, depth + 1)) return false;
        static const uint8_t kUp[4] = {'.', '.', ' ', ' '};
        if (ChangeDirectory(handle, kUp, false) != ZUMF_OK) return false;
    }
    return true;
}

bool IsEprom(const DeviceKind &kind) { return kind.status_size != 0; }

void StartJob(int32_t handle, const DeviceKind &kind) {
    if (!IsEprom(kind)) return;
    zumf_fuzz::ExpectCode("QXCreateProgramJob", QXCreateProgramJob(handle, g_state),
                          {ZUMF_OK, ZUMF_FS_DEVICE_UNUSABLE, ZUMF_FS_NOT_OPEN_FOR_READING, ZUMF_FS_TRANSPORT_FAILED,
                           ZUMF_FS_NOT_ALLOWED, ZUMF_SESSION_INVALID, ZUMF_FS_BUS_ERROR, ZUMF_FS_DAMAGED});
}

int16_t RunJob(int32_t handle, const DeviceKind &kind) {
    if (!IsEprom(kind)) return ZUMF_OK;
    const int16_t r = QXDoProgramJob(handle, g_state);
    zumf_fuzz::ExpectCode("QXDoProgramJob", r,
                          {ZUMF_OK, ZUMF_FS_NO_PROGRAM_JOB, ZUMF_FS_NO_SPACE, ZUMF_FS_PAGE_STUCK, ZUMF_FS_BUS_ERROR,
                           ZUMF_FS_NOT_ALLOWED, ZUMF_FS_NOT_OPEN_FOR_READING, ZUMF_SESSION_INVALID,
                           ZUMF_FS_TRANSPORT_FAILED});
    return r;
}

void CheckReadBack(int32_t handle, const uint8_t *entry, const std::vector<uint8_t> &written) {
    std::vector<uint8_t> contents;
    const int length = ReadFileNamed(handle, entry, kReadCapacity, &contents);
    if (length == ZUMF_FS_NOT_FOUND) zumf_fuzz::Fail("a file just written is not found");
    if (length >= 0 && contents != written) {
        std::fprintf(stderr, "written:   %s\nread back: %s\n", zumf_fuzz::HexText(written.data(), written.size()).c_str(),
                     zumf_fuzz::HexText(contents.data(), contents.size()).c_str());
        zumf_fuzz::Fail("a file just written reads back differently", length);
    }
}

void WriteAndDelete(int32_t handle, const DeviceKind &kind, const uint8_t *data, size_t size) {
    static const char kName[4] = {'F', 'Z', '0', '1'};
    uint8_t entry[ZUMF_FILE_ENTRY_SIZE];
    NameEntry(entry, kName, 1);
    const std::vector<uint8_t> contents(data, data + (size < kMaxWrite ? size : kMaxWrite));

    StartJob(handle, kind);
    int16_t space = -1;
    const int16_t file = QXCreateFile(handle, g_state, &space, entry);
    zumf_fuzz::ExpectCodeOrRange("QXCreateFile", file, 0, 3,
                                 {ZUMF_FS_BAD_NAME, ZUMF_FS_NO_FILE_HANDLE, ZUMF_FS_EXISTS, ZUMF_FS_NO_SPACE,
                                  FS_COMMON});
    bool written = false;
    if (file >= 0) {
        // 28 bytes for each page that can be free (page 0 never is).
        const int most = static_cast<int>(kind.memory_size / 32 - 1) * 28;
        if (space < 0 || space > (most > 28 ? most : 28)) zumf_fuzz::Fail("free space out of range", space);
        const int16_t length = static_cast<int16_t>(contents.size());
        std::vector<uint8_t> copy(contents);
        const int16_t r = QXWriteFile(handle, g_state, file, copy.empty() ? nullptr : copy.data(), length);
        zumf_fuzz::ExpectCode("QXWriteFile", r,
                              {length, ZUMF_FS_HANDLE_NOT_IN_USE, ZUMF_FS_NOT_CREATED_FOR_WRITING, ZUMF_FS_NO_SPACE,
                               ZUMF_FS_WRITE_FAILED, ZUMF_FS_BAD_FILE_HANDLE, FS_COMMON});
        written = r == length;
        if (r != length) QXCloseFile(handle, g_state, file);
    }
    if (written) CheckReadBack(handle, entry, contents);
    if (RunJob(handle, kind) != ZUMF_OK) return;
    if (written) CheckReadBack(handle, entry, contents);

    StartJob(handle, kind);
    NameEntry(entry, kName, 1);
    const int16_t r = QXDeleteFile(handle, g_state, entry);
    zumf_fuzz::ExpectCode("QXDeleteFile", r,
                          {ZUMF_OK, ZUMF_FS_NOT_FOUND, ZUMF_FS_READ_ONLY, ZUMF_FS_BAD_NAME, FS_COMMON});
    if (written && r == ZUMF_FS_NOT_FOUND) zumf_fuzz::Fail("a file just written cannot be deleted");
    if (r == ZUMF_OK && RunJob(handle, kind) == ZUMF_OK) {
        NameEntry(entry, kName, 1);
        const int gone = ReadFileNamed(handle, entry, kReadCapacity, nullptr);
        if (gone >= 0) zumf_fuzz::Fail("a deleted file can still be read", gone);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const zumf::platform::TestClockHooks ZumfTestClockHooks = {
    &FakeTick, &NoSleep};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (Setup(), true);
    (void)ready;
    if (size == 0) return 0;
    const DeviceKind &kind = kDevices[data[0] % (sizeof kDevices / sizeof kDevices[0])];
    WriteBusFile(kind, data + 1, size - 1);
    g_tick += 10000;
    g_files_read = 0;
    std::memset(g_state, 0, sizeof g_state);

    const int32_t handle = QXExtendedStartSession(kPortNumber, kPortType, nullptr);
    if (handle <= 0) zumf_fuzz::Fail("the simulated bus did not start", handle);
    uint8_t rom[8];
    int16_t rom_shorts[8];
    zumf_fuzz::MakeRom(kind.family, 0x00000000F022ull, rom);
    zumf_fuzz::RomToShorts(rom, rom_shorts);
    zumf_fuzz::ExpectCode("QXRom", QXRom(handle, g_state, rom_shorts), {ZUMF_OK});

    if (Walk(handle, 0)) {
        // The file to write: its contents are the input's last bytes.
        const size_t take = size - 1 < kMaxWrite ? size - 1 : kMaxWrite;
        if (ChangeDirectory(handle, nullptr, true) == ZUMF_OK) WriteAndDelete(handle, kind, data + size - take, take);
    }
    zumf_fuzz::ExpectCode("QXEndSession", QXEndSession(handle), {1});
    return 0;
}
