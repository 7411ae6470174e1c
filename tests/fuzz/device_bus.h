// SPDX-License-Identifier: MIT
// One device on the simulated bus, its memory taken from a fuzz input, for the targets that work
// on device images: the device table, the bus file written for each input, the library's clock
// moved on between inputs, and the walk over the whole file structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zumf32.h"

namespace zumf_fuzz {

struct DeviceKind {
    uint8_t family;
    size_t memory_size;
    size_t status_size;  // EPROM status memory; 0 for the others
    bool eprom() const { return status_size != 0; }
};

// Picked by an input byte modulo its size.
extern const DeviceKind kDevices[];
extern const size_t kDeviceCount;

constexpr int16_t kDevicePortType = 1;
constexpr int16_t kDevicePortNumber = 0;
constexpr int kDirectoryExtension = 127;

// Every file function may also give these: session, device check, program job, damaged structure,
// and the page access's bus and transport failures.
#define FS_COMMON ZUMF_SESSION_INVALID, ZUMF_FS_BUS_ERROR, ZUMF_FS_DEVICE_UNUSABLE, ZUMF_FS_DAMAGED, \
                  ZUMF_FS_TRANSPORT_FAILED, ZUMF_FS_NO_PROGRAM_JOB

extern uint8_t g_state[ZUMF_STATE_BUFFER_SIZE];

// The registry naming the simulator as port type 1, and the bus folder: once per process.
void SetupDeviceBus();
// Writes the bus file of the device: status memory, then data memory from data (padded with 0xFF).
void WriteDeviceBusFile(const DeviceKind &kind, const uint8_t *data, size_t size);
// A fresh state buffer and clock step, a session and the device selected; aborts when the
// simulated bus does not start.
int32_t StartDeviceSession(const DeviceKind &kind);

struct Entry {
    uint8_t bytes[ZUMF_FILE_ENTRY_SIZE];
    int extension() const { return bytes[ZUMF_FILE_ENTRY_EXTENSION] & 0x7F; }
    bool dot_entry() const { return bytes[0] == '.'; }
};

void NameEntry(uint8_t *record, const uint8_t name[4], uint8_t extension);
std::vector<Entry> ListDirectory(int32_t handle);
// Opens and reads the file named by the listing entry; returns its length or the failing code.
int ReadFileNamed(int32_t handle, const uint8_t *listed, int16_t capacity, std::vector<uint8_t> *contents);
int16_t ChangeDirectory(int32_t handle, const uint8_t *name, bool from_root);
// Lists the current directory, reads its files (at most a bounded number per input) and walks
// into each subdirectory; false when the walk could not come back up.
bool WalkFileStructure(int32_t handle, int depth);

void StartProgramJob(int32_t handle, const DeviceKind &kind);
int16_t RunProgramJob(int32_t handle, const DeviceKind &kind);

}  // namespace zumf_fuzz
