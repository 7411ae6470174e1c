/* SPDX-License-Identifier: MIT */
/* A program outside the project, built against an installed ZUMF32 only (CMake package or
 * pkg-config): prints the library version and the devices of the default port with their
 * family names. */
#include <stdio.h>

#include <zumf32.h>

int main(void)
{
    static uint8_t state[ZUMF_STATE_BUFFER_SIZE];
    uint8_t spec[ZUMF_FAMILY_SPEC_SIZE];
    char version[ZUMF_VERSION_TEXT_SIZE];
    int16_t num, type, rom[ZUMF_ROM_SIZE], r;
    int32_t h;
    int i, count = 0;

    Get_Version(version);
    printf("%s\n", version);
    if (QXReadDefaultPort(&num, &type) != 1) return 1;
    h = QXExtendedStartSession(num, type, NULL);
    if (h <= 0) return 1;
    for (r = QXFirst(h, state); r == 1; r = QXNext(h, state), ++count) {
        rom[0] = 0;
        QXRom(h, state, rom);
        for (i = 0; i < ZUMF_ROM_SIZE; ++i) printf("%02X", rom[i]);
        if (QXGetFamilySpec(h, state, spec) == 1) printf(" %s", (const char *)spec + ZUMF_FAMILY_SPEC_TEXT);
        printf("\n");
    }
    QXEndSession(h);
    printf("%d devices\n", count);
    return r < 0 ? 1 : 0;
}
