// SPDX-License-Identifier: MIT
// Fuzz target: the file layer's changing operations on a hostile device image. A short list of
// operations (make and remove directories, change directory, write, delete, rename, attributes,
// add files, format, program jobs) runs against the device, then the whole file structure is
// walked, as in fuzz_device_image.
//
// Input: byte 0 picks the device (device_bus.h), byte 1 the number of operations (at most
// kMaxOperations), then 4 bytes per operation (code, name, two arguments), then the device image
// as fuzz_device_image takes it after its first byte.
#include <cstdint>
#include <cstring>
#include <vector>

#include "device_bus.h"
#include "fuzz_support.h"

using namespace zumf_fuzz;

namespace {

constexpr size_t kMaxOperations = 12;
constexpr size_t kOperationSize = 4;
constexpr int kAddFileExtension = 100;

// Names the operations use: plain ones, lower case, the dot entries, a name with a zero byte and
// one with bytes outside ASCII.
const uint8_t kNames[][4] = {{'F', 'Z', '0', '1'}, {'D', 'I', 'R', '1'}, {'a', ' ', ' ', ' '}, {'.', ' ', ' ', ' '},
                             {'.', '.', ' ', ' '}, {'X', 0, 'Y', ' '},   {0, 'Z', 'Z', 'Z'},   {0xFF, 0xFE, 0x80, 'A'}};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

enum Operation : uint8_t {
    kMakeDirectory, kRemoveDirectory, kChangeInto, kChangeUp, kWriteFile, kDeleteFile, kSetAttribute,
    kRename, kWriteAddFile, kTerminateAddFile, kFormat, kRunJob, kReadFile, kOperationCount
};

// Codes every changing operation may give besides its own.
#define FS_CHANGE FS_COMMON, ZUMF_FS_BAD_NAME, ZUMF_FS_NOT_FOUND, ZUMF_FS_EXISTS, ZUMF_FS_NO_SPACE, \
                  ZUMF_FS_WRITE_FAILED, ZUMF_FS_NOT_ALLOWED, ZUMF_FS_READ_ONLY, ZUMF_FS_NO_FILE_HANDLE

void Run(int32_t handle, const DeviceKind &kind, const uint8_t *op) {
    const uint8_t *name = kNames[op[1] % kNameCount];
    uint8_t entry[ZUMF_FILE_ENTRY_SIZE];
    const uint8_t extension = static_cast<uint8_t>(op[2] & 0x7F);
    uint8_t directory_name[4];
    std::memcpy(directory_name, name, 4);
    switch (op[0] % kOperationCount) {
    case kMakeDirectory:
    case kRemoveDirectory: {
        const int16_t operation = op[0] % kOperationCount == kMakeDirectory ? 0 : 1;
        ExpectCode("QXDirectoryMR", QXDirectoryMR(handle, g_state, operation, directory_name),
                   {ZUMF_OK, ZUMF_FS_DEPTH_LIMIT, ZUMF_FS_DIR_NOT_EMPTY, ZUMF_FS_CHDIR_FAILED, FS_CHANGE});
        break;
    }
    case kChangeInto:
        ChangeDirectory(handle, name, (op[2] & 1) != 0);
        break;
    case kChangeUp: {
        static const uint8_t kUp[4] = {'.', '.', ' ', ' '};
        ChangeDirectory(handle, (op[2] & 1) ? nullptr : kUp, (op[2] & 1) != 0);
        break;
    }
    case kWriteFile: {
        NameEntry(entry, name, extension);
        int16_t space = -1;
        const int16_t file = QXCreateFile(handle, g_state, &space, entry);
        ExpectCodeOrRange("QXCreateFile", file, 0, 3, {FS_CHANGE});
        if (file < 0) break;
        // Length: up to a few pages, or the whole space the device reports.
        const int16_t length = op[3] == 0xFF ? space : static_cast<int16_t>(op[3]);
        std::vector<uint8_t> data(length > 0 ? static_cast<size_t>(length) : 1, op[2]);
        const int16_t r = QXWriteFile(handle, g_state, file, data.data(), length);
        ExpectCode("QXWriteFile", r, {length, ZUMF_FS_HANDLE_NOT_IN_USE, ZUMF_FS_NOT_CREATED_FOR_WRITING,
                                      ZUMF_FS_BAD_FILE_HANDLE, FS_CHANGE});
        if (r != length) QXCloseFile(handle, g_state, file);
        break;
    }
    case kDeleteFile:
        NameEntry(entry, name, extension);
        ExpectCode("QXDeleteFile", QXDeleteFile(handle, g_state, entry), {ZUMF_OK, FS_CHANGE});
        break;
    case kSetAttribute:
        NameEntry(entry, name, extension);
        ExpectCode("QXAttribute", QXAttribute(handle, g_state, static_cast<int16_t>(op[3] % 4), entry),
                   {ZUMF_OK, FS_CHANGE});
        break;
    case kRename: {
        NameEntry(entry, name, extension);
        const int16_t file = QXOpenFile(handle, g_state, entry);
        ExpectCodeOrRange("QXOpenFile", file, 0, 3, {FS_CHANGE});
        if (file < 0) break;
        NameEntry(entry, kNames[op[3] % kNameCount], static_cast<uint8_t>((op[3] >> 3) & 0x7F));
        const int16_t r = QXReNameFile(handle, g_state, file, entry);
        ExpectCode("QXReNameFile", r, {ZUMF_OK, ZUMF_FS_HANDLE_NOT_IN_USE, ZUMF_FS_BAD_FILE_HANDLE, FS_CHANGE});
        if (r != ZUMF_OK) QXCloseFile(handle, g_state, file);
        break;
    }
    case kWriteAddFile: {
        NameEntry(entry, name, kAddFileExtension);
        int16_t space = -1;
        int16_t file = QXOpenFile(handle, g_state, entry);
        if (file < 0) {
            NameEntry(entry, name, kAddFileExtension);
            file = QXCreateFile(handle, g_state, &space, entry);
        }
        ExpectCodeOrRange("QXOpenFile/QXCreateFile (add file)", file, 0, 3, {FS_CHANGE});
        if (file < 0) break;
        std::vector<uint8_t> data(static_cast<size_t>(op[3] % 64) + 1, op[2]);
        const int16_t mode = op[2] & 1;
        const int16_t offset = static_cast<int16_t>((op[3] >> 2) * 7);
        const int16_t length = static_cast<int16_t>(data.size());
        ExpectCode("QXWriteAddFile", QXWriteAddFile(handle, g_state, file, mode, offset, data.data(), length),
                   {length, ZUMF_FS_HANDLE_NOT_IN_USE, ZUMF_FS_BAD_FILE_HANDLE, ZUMF_FS_ADD_FILE_TERMINATED,
                    ZUMF_FS_NOT_OPEN_FOR_READING, FS_CHANGE});
        QXCloseFile(handle, g_state, file);
        break;
    }
    case kTerminateAddFile:
        NameEntry(entry, name, kAddFileExtension);
        ExpectCode("QXTerminateAddFile", QXTerminateAddFile(handle, g_state, entry),
                   {ZUMF_OK, ZUMF_FS_ADD_FILE_TERMINATED, FS_CHANGE});
        break;
    case kFormat:
        ExpectCode("QXFormat", QXFormat(handle, g_state), {ZUMF_OK, FS_CHANGE});
        break;
    case kRunJob:
        RunProgramJob(handle, kind);
        StartProgramJob(handle, kind);
        break;
    case kReadFile:
        NameEntry(entry, name, extension);
        ReadFileNamed(handle, entry, static_cast<int16_t>((op[3] << 5) | 31), nullptr);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (SetupDeviceBus(), true);
    (void)ready;
    if (size < 2) return 0;
    const DeviceKind &kind = kDevices[data[0] % kDeviceCount];
    size_t count = data[1] % (kMaxOperations + 1);
    if (2 + count * kOperationSize > size) count = (size - 2) / kOperationSize;
    const uint8_t *ops = data + 2;
    const size_t image_at = 2 + count * kOperationSize;
    WriteDeviceBusFile(kind, data + image_at, size - image_at);
    const int32_t handle = StartDeviceSession(kind);

    StartProgramJob(handle, kind);
    for (size_t i = 0; i < count; ++i) Run(handle, kind, ops + i * kOperationSize);
    RunProgramJob(handle, kind);
    if (ChangeDirectory(handle, nullptr, true) == ZUMF_OK) WalkFileStructure(handle, 0);
    zumf_fuzz::ExpectCode("QXEndSession", QXEndSession(handle), {1});
    return 0;
}
