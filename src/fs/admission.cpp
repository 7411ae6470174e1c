// SPDX-License-Identifier: MIT
// The start every exported file operation shares, and the translation of the network layer's
// device-check codes into the file structure's own.
#include "fs/file_structure.h"
#include "fs/layout.h"
#include "net/admission.h"
#include "net/device_check.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf::fs {

int16_t FsResultOfDeviceCheck(int16_t net_result) {
    switch (net_result) {
        case ZUMF_OK:
            return ZUMF_OK;
        case ZUMF_SESSION_INVALID:
            return ZUMF_SESSION_INVALID;
        case ZUMF_NET_NOT_AVAILABLE:
            return ZUMF_FS_DEVICE_UNUSABLE;
        case ZUMF_NET_NO_PROGRAM_JOB:
            return ZUMF_FS_NO_PROGRAM_JOB;
        default:  // ZUMF_NET_BLOCK_INCOMPLETE: the port is not ready
            return ZUMF_FS_TRANSPORT_FAILED;
    }
}

int16_t AdmitFileCall(int32_t handle, uint8_t *state, FileCheck check, FileAccess *access) {
    const PortAccess port = AdmitPort(handle, state, PortCheck::kSession);
    access->slot = port.slot;
    if (!port.ok()) return port.result;
    if (check == FileCheck::kSession) return ZUMF_OK;
    const int mode = check == FileCheck::kRead ? kCheckRead : kCheckWrite;
    return FsResultOfDeviceCheck(CheckMemoryDevice(handle, state, mode, access->family_record));
}

uint8_t *FileHandleRecord(uint8_t *slot_bytes, int16_t file_handle) {
    // Record 4 is reachable only from the directory make and remove.
    const int records = slot_bytes[slot::kInternalCall] != 0 ? kInternalRecord + 1 : kFileHandles;
    if (file_handle < 0 || file_handle >= records) return nullptr;
    return OpenFileRecord(slot_bytes, file_handle);
}

}  // namespace zumf::fs
