/* SPDX-License-Identifier: MIT */
/* Lists the registration numbers of the devices on the default port, one a line. */
#include <stdio.h>
#include <zumf32.h>

int main(void) {
    static uint8_t state[ZUMF_STATE_BUFFER_SIZE];
    int16_t num, type, rom[8];
    if (QXReadDefaultPort(&num, &type) != 1) return 1;
    int32_t h = QXExtendedStartSession(num, type, NULL);
    if (h <= 0) return 1;
    for (int16_t r = QXFirst(h, state); r == 1; r = QXNext(h, state)) {
        rom[0] = 0;
        QXRom(h, state, rom);
        for (int i = 0; i < 8; ++i) printf("%02X", rom[i]);
        printf("\n");
    }
    QXEndSession(h);
    return 0;
}
