// SPDX-License-Identifier: MIT
// Device selection: match, overdrive match, selection proven by a search pass, and the per-port
// automatic overdrive policy.
#include <cstring>

#include "api/bus_speed.h"
#include "api/fallbacks.h"
#include "net/admission.h"
#include "net/bits.h"
#include "net/bus_helpers.h"
#include "net/family_table.h"
#include "net/rom_commands.h"
#include "net/state_buffer.h"
#include "zumf32.h"

namespace zumf {

namespace {

constexpr int kExtraResets = 3;  // a reset answered with "reset again" is repeated up to this often
constexpr int kTripletPacketSize = 1 + 3 * ZUMF_ROM_SIZE;  // command, then 64 triplets of bits
constexpr int kConfirmedBits = 8;

// RomCode of the last device whose overdrive selection was not confirmed; process-wide.
int32_t g_overdrive_refused[ZUMF_ROM_SIZE];

bool IsOverdriveRefused(const uint8_t *rom) {
    for (int i = 0; i < ZUMF_ROM_SIZE; ++i)
        if (g_overdrive_refused[i] != rom[i]) return false;
    return true;
}

void RememberOverdriveRefused(const uint8_t *rom) {
    for (int i = 0; i < ZUMF_ROM_SIZE; ++i) g_overdrive_refused[i] = rom[i];
}

// Selects the device by walking the search tree along its RomCode in one block: each triplet
// reads the id bit and its complement and writes the wanted direction.
int16_t StrongSelect(int32_t handle, uint8_t *state, uint8_t command) {
    const PortAccess access = AdmitPort(handle, state, PortCheck::kSessionAndPort);
    if (!access.ok()) return access.result;
    uint8_t rom[ZUMF_ROM_SIZE];
    if (ReadCurrentRom(handle, state, rom) != 1) return ZUMF_NET_ROM_UNAVAILABLE;

    uint8_t packet[kTripletPacketSize];
    packet[0] = command;
    std::memset(packet + 1, 0xFF, kTripletPacketSize - 1);
    uint8_t *triplets = packet + 1;
    const int rom_bits = 8 * ZUMF_ROM_SIZE;
    for (int i = 0; i < rom_bits; ++i) SetBit(triplets, 3 * i + 2, GetBit(rom, i));
    if (QXBlockIO(handle, packet, kTripletPacketSize) < 0) return ZUMF_NONE;

    int count = 0;
    for (int i = 0; i < rom_bits; ++i) {
        const int v = 2 * GetBit(triplets, 3 * i) + GetBit(triplets, 3 * i + 1);
        const int d = GetBit(rom, i);
        if (v == 3) {
            count = 0;
            break;
        }
        if ((d == 1 && v == 2) || (d == 0 && v == 1)) ++count;
    }
    return count >= kConfirmedBits ? ZUMF_OK : ZUMF_NONE;
}

}  // namespace

namespace fallback {

int16_t QXAPI Access(int32_t handle, uint8_t *state) {
    const PortAccess access = AdmitPort(handle, state, PortCheck::kSessionAndPort);
    if (!access.ok()) return access.result;
    uint8_t *slot = access.slot;
    uint8_t family_record[family::kRawSize] = {0};
    const bool overdrive_capable =
        GetFamilySpec(handle, state, family_record) == 1 && family_record[family::kOverdrive] != 0;
    uint8_t rom[ZUMF_ROM_SIZE];
    if (ReadCurrentRom(handle, state, rom) != 1) return ZUMF_NONE;

    if (slot[slot::kAutoOverdrive] && overdrive_capable) {
        const bool refused = IsOverdriveRefused(rom);
        const int16_t speed = ReadBusSpeed(handle);
        const int16_t v = (!refused && speed == kSpeedNormal) ? QXOverAccess(handle, state) : speed;
        if (v > 0) {
            // Only the device now at overdrive answers a read at overdrive speed.
            uint8_t read[1 + ZUMF_ROM_SIZE];
            read[0] = kReadRom;
            std::memset(read + 1, 0xFF, ZUMF_ROM_SIZE);
            if (QXBlockIO(handle, read, sizeof read) > 0 && std::memcmp(read + 1, rom, ZUMF_ROM_SIZE) == 0)
                return ZUMF_OK;
            SetBusSpeed(handle, kSpeedNormal);
            RememberOverdriveRefused(rom);
        }
    }

    uint8_t match[1 + ZUMF_ROM_SIZE];
    match[0] = kMatchRom;
    std::memcpy(match + 1, rom, ZUMF_ROM_SIZE);
    if (QXBlockIO(handle, match, sizeof match) < 0) return ZUMF_NONE;
    if (match[0] != kMatchRom || std::memcmp(match + 1, rom, ZUMF_ROM_SIZE) != 0) return ZUMF_NONE;
    return ZUMF_OK;
}

// On a failed overdrive match after the bus went to overdrive, the bus is set back to normal
// speed: no device is known to be listening at overdrive, and the next normal-speed reset then
// brings every device back to normal speed as well.
int16_t QXAPI OverAccess(int32_t handle, uint8_t *state) {
    const PortAccess access = AdmitPort(handle, state, PortCheck::kSessionAndPort);
    if (!access.ok()) return access.result;
    ReturnToNormalSpeed(handle);
    uint8_t rom[ZUMF_ROM_SIZE];
    if (ReadCurrentRom(handle, state, rom) != 1) return ZUMF_NET_ROM_UNAVAILABLE;

    int16_t presence = QXTouchReset(handle);
    for (int again = 0; presence == 3 && again < kExtraResets; ++again) presence = QXTouchReset(handle);
    if (presence != 1 && presence != 2) return ZUMF_NONE;
    if (QXTouchByte(handle, kOverdriveMatchRom) != kOverdriveMatchRom) return ZUMF_NONE;
    if (SetBusSpeed(handle, kSpeedOverdrive) != kSpeedOverdrive) return ZUMF_NONE;

    uint8_t echo[ZUMF_ROM_SIZE];
    std::memcpy(echo, rom, ZUMF_ROM_SIZE);
    if (QXBlockStream(handle, echo, ZUMF_ROM_SIZE) != ZUMF_ROM_SIZE) {
        SetBusSpeed(handle, kSpeedNormal);
        return ZUMF_NET_BLOCK_INCOMPLETE;
    }
    if (std::memcmp(echo, rom, ZUMF_ROM_SIZE) != 0) {
        SetBusSpeed(handle, kSpeedNormal);
        return ZUMF_NONE;
    }
    return ZUMF_OK;
}

int16_t QXAPI StrongAccess(int32_t handle, uint8_t *state) { return StrongSelect(handle, state, kSearchRom); }

int16_t QXAPI StrongAlarmAccess(int32_t handle, uint8_t *state) {
    return StrongSelect(handle, state, kAlarmSearchRom);
}

int16_t QXAPI AutoOverDrive(int32_t handle, uint8_t *state, int16_t mode) {
    const PortAccess access = AdmitPort(handle, state, PortCheck::kSessionAndPort);
    if (!access.ok()) return access.result;
    uint8_t *slot = access.slot;
    if (mode != 0 && mode != 1) return ZUMF_NONE;
    if (mode == 0 && slot[slot::kAutoOverdrive] == 1) ReturnToNormalSpeed(handle);
    slot[slot::kAutoOverdrive] = static_cast<uint8_t>(mode);
    return ZUMF_OK;
}

}  // namespace fallback

}  // namespace zumf
