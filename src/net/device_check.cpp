// SPDX-License-Identifier: MIT
#include "net/device_check.h"

#include "net/bus_helpers.h"
#include "net/family_table.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf {

// Decides whether the current device may be read or written, working from the port slot through
// the session's port and family record to the traits of its memory type. The pending job flag is
// shared state that this check may clear, even when only reading is asked for. Rewritable memory
// needs no job, while EPROM writes need a pending one.
int16_t CheckMemoryDevice(int32_t handle, uint8_t *state, int mode, uint8_t *family_record) {
    uint8_t *job_flag = ProgramJobFlag(handle, state);
    if (!FindPortSlot(handle, state) || !job_flag) return ZUMF_SESSION_INVALID;
    if (QXPortSetup(handle) != 1) return ZUMF_NET_BLOCK_INCOMPLETE;
    if (GetFamilySpec(handle, state, family_record) != 1) return ZUMF_NET_NOT_AVAILABLE;
    uint8_t rom[ZUMF_ROM_SIZE];
    if (ReadCurrentRom(handle, state, rom) != 1) return ZUMF_NET_NOT_AVAILABLE;

    const MemoryTraits &traits = TraitsOf(family_record[family::kMemoryType]);
    // A program job is tied to one EPROM device; any other kind of device ends it.
    if (!traits.eprom) *job_flag = 0;

    // Only the low byte of mode selects the access, so 0x0101 counts as a read; values other than
    // 0 and 1 fall through to the final refusal.
    const int access = mode & 0xFF;
    if (access == kCheckRead && traits.has_memory) return ZUMF_OK;
    if (access == kCheckWrite && traits.rewritable) return ZUMF_OK;
    if (access == kCheckWrite && traits.eprom) {
        const uint8_t *job_area = ProgramJobArea(handle, state);
        if (*job_flag == 1 && job_area) {
            for (int i = 0; i < ZUMF_ROM_SIZE; ++i) {
                if (rom[i] != job_area[i]) {
                    *job_flag = 0;
                    return ZUMF_NET_NO_PROGRAM_JOB;
                }
            }
            return ZUMF_OK;
        }
        return ZUMF_NET_NO_PROGRAM_JOB;
    }
    return ZUMF_NET_NOT_AVAILABLE;
}

}  // namespace zumf
