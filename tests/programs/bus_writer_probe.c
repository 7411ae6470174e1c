/* SPDX-License-Identifier: MIT */
/* Child process for the crash test: changes two devices through the library, step after step,
 * until it is killed, and reports every step whose call returned success.
 *   bus_writer_probe PORT_TYPE PORT_NUMBER PACKET_ROM_HEX FILE_ROM_HEX FIRST_STEP LAST_STEP
 * Even steps write a page packet on the packet device, odd steps replace a file on the (formatted)
 * file device; what each step writes follows from its number alone (the test derives the same):
 *   packet step n: page (n / 2) % 16, length 1 + n % 29
 *   file step n:   file "F<k>.1" with k = (n / 2) % 4, length (n * 13) % 120; the old file is
 *                  deleted first
 *   byte i of step n: (n * 31 + i * 7 + (n >> 8)) & 0xFF
 * After each successful step it writes "confirmed N" in one write(2), so the line is on its way
 * once the call has returned. Exit 0 after LAST_STEP; 1 with "failed N CODE" on a failing call. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zumf32.h"

enum { kPacketPages = 16, kFileSlots = 4, kFileMaxLength = 120, kPacketMaxLength = 29 };

static unsigned char state[ZUMF_STATE_BUFFER_SIZE];

static unsigned char StepByte(long step, int i) { return (unsigned char)((step * 31 + i * 7 + (step >> 8)) & 0xFF); }

static int ParseRom(const char *hex, int16_t *rom) {
    int i;
    if (strlen(hex) != 16) return 0;
    for (i = 0; i < ZUMF_ROM_SIZE; ++i) {
        char digits[3] = {hex[2 * i], hex[2 * i + 1], 0};
        rom[i] = (int16_t)strtol(digits, NULL, 16);
    }
    return 1;
}

static void Say(const char *what, long step, int code) {
    char line[64];
    int n = code == 1 ? snprintf(line, sizeof line, "%s %ld\n", what, step)
                      : snprintf(line, sizeof line, "%s %ld %d\n", what, step, code);
    if (n > 0 && write(1, line, (size_t)n) < 0) _exit(3);
}

static int16_t PacketStep(int32_t handle, long step) {
    unsigned char data[kPacketMaxLength];
    const int length = 1 + (int)(step % kPacketMaxLength);
    int i;
    for (i = 0; i < length; ++i) data[i] = StepByte(step, i);
    const int16_t r = QXWritePacket(handle, state, (int16_t)((step / 2) % kPacketPages), data, (int16_t)length);
    return r == length ? 1 : (r > 0 ? -1000 : r);
}

static int16_t FileStep(int32_t handle, long step) {
    unsigned char entry[ZUMF_FILE_ENTRY_SIZE];
    unsigned char data[kFileMaxLength];
    const int length = (int)((step * 13) % kFileMaxLength);
    int16_t space = 0;
    int16_t r;
    int i;
    memset(entry, 0, sizeof entry);
    memcpy(entry + ZUMF_FILE_ENTRY_NAME, "F0  ", 4);
    entry[ZUMF_FILE_ENTRY_NAME + 1] = (unsigned char)('0' + (step / 2) % kFileSlots);
    entry[ZUMF_FILE_ENTRY_EXTENSION] = 1;
    r = QXDeleteFile(handle, state, entry);
    if (r != 1 && r != ZUMF_FS_NOT_FOUND) return r;
    for (i = 0; i < length; ++i) data[i] = StepByte(step, i);
    const int16_t fh = QXCreateFile(handle, state, &space, entry);
    if (fh < 0) return fh;
    r = QXWriteFile(handle, state, fh, data, (int16_t)length);
    if (r != length) {
        QXCloseFile(handle, state, fh);
        return r < 0 ? r : -1000;
    }
    return 1;
}

int main(int argc, char **argv) {
    int16_t packet_rom[ZUMF_ROM_SIZE], file_rom[ZUMF_ROM_SIZE];
    long step, first, last;
    if (argc != 7 || !ParseRom(argv[3], packet_rom) || !ParseRom(argv[4], file_rom)) {
        fprintf(stderr, "usage: bus_writer_probe PORT_TYPE PORT_NUMBER PACKET_ROM_HEX FILE_ROM_HEX FIRST LAST\n");
        return 2;
    }
    first = atol(argv[5]);
    last = atol(argv[6]);
    const int32_t handle = QXExtendedStartSession((int16_t)atoi(argv[2]), (int16_t)atoi(argv[1]), NULL);
    if (handle <= 0) {
        Say("failed", first, (int)handle);
        return 1;
    }
    for (step = first; step <= last; ++step) {
        const int even = step % 2 == 0;
        int16_t r = QXRom(handle, state, even ? packet_rom : file_rom);
        if (r == 1) r = even ? PacketStep(handle, step) : FileStep(handle, step);
        if (r != 1) {
            Say("failed", step, r);
            return 1;
        }
        Say("confirmed", step, 1);
    }
    QXEndSession(handle);
    return 0;
}
