// SPDX-License-Identifier: MIT
// The library's QXRom: reads or sets the current device's registration number in the port slot.
#include "api/dispatch.h"
#include "api/fallbacks.h"
#include "net/admission.h"
#include "net/bus_helpers.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf {

namespace fallback {

int16_t QXAPI Rom(int32_t handle, uint8_t *state, int16_t *rom) {
    const PortAccess access = AdmitPort(handle, state, PortCheck::kSession);
    if (!access.ok()) return access.result;
    uint8_t *slot = access.slot;
    if (!rom) return ZUMF_NET_NOT_AVAILABLE;
    uint8_t *current = slot + slot::kRomCode;
    if (rom[0] == 0) {
        for (int i = 0; i < ZUMF_ROM_SIZE; ++i) rom[i] = current[i];
        return ZUMF_OK;
    }
    if (slot[slot::kAutoOverdrive]) ReturnToNormalSpeed(handle);
    slot[slot::kListIndex] = 0;
    // A pending program job belongs to one device; selecting another one ends it.
    uint8_t *job_flag = state + state::kProgramJobFlag;
    if (*job_flag == 1) {
        const uint8_t *job_rom = state + state::kProgramJobArea;
        for (int i = 0; i < ZUMF_ROM_SIZE; ++i) {
            if (job_rom[i] != static_cast<uint8_t>(rom[i])) {
                *job_flag = 0;
                break;
            }
        }
    }
    for (int i = 0; i < ZUMF_ROM_SIZE; ++i) current[i] = static_cast<uint8_t>(rom[i]);
    return ZUMF_OK;
}

}  // namespace fallback

}  // namespace zumf
