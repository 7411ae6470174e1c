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
#include <cstring>
#include <vector>

#include "device_bus.h"
#include "fuzz_support.h"

using namespace zumf_fuzz;

namespace {

constexpr int16_t kReadCapacity = 8192;
constexpr size_t kMaxWrite = 60;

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
    static const uint8_t kName[4] = {'F', 'Z', '0', '1'};
    uint8_t entry[ZUMF_FILE_ENTRY_SIZE];
    NameEntry(entry, kName, 1);
    const std::vector<uint8_t> contents(data, data + (size < kMaxWrite ? size : kMaxWrite));

    StartProgramJob(handle, kind);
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
    if (RunProgramJob(handle, kind) != ZUMF_OK) return;
    if (written) CheckReadBack(handle, entry, contents);

    StartProgramJob(handle, kind);
    NameEntry(entry, kName, 1);
    const int16_t r = QXDeleteFile(handle, g_state, entry);
    zumf_fuzz::ExpectCode("QXDeleteFile", r,
                          {ZUMF_OK, ZUMF_FS_NOT_FOUND, ZUMF_FS_READ_ONLY, ZUMF_FS_BAD_NAME, FS_COMMON});
    if (written && r == ZUMF_FS_NOT_FOUND) zumf_fuzz::Fail("a file just written cannot be deleted");
    if (r == ZUMF_OK && RunProgramJob(handle, kind) == ZUMF_OK) {
        NameEntry(entry, kName, 1);
        const int gone = ReadFileNamed(handle, entry, kReadCapacity, nullptr);
        if (gone >= 0) zumf_fuzz::Fail("a deleted file can still be read", gone);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (SetupDeviceBus(), true);
    (void)ready;
    if (size == 0) return 0;
    const DeviceKind &kind = kDevices[data[0] % kDeviceCount];
    WriteDeviceBusFile(kind, data + 1, size - 1);
    const int32_t handle = StartDeviceSession(kind);

    if (WalkFileStructure(handle, 0)) {
        // The file to write: its contents are the input's last bytes.
        const size_t take = size - 1 < kMaxWrite ? size - 1 : kMaxWrite;
        if (ChangeDirectory(handle, nullptr, true) == ZUMF_OK) WriteAndDelete(handle, kind, data + size - take, take);
    }
    zumf_fuzz::ExpectCode("QXEndSession", QXEndSession(handle), {1});
    return 0;
}
