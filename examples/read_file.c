/* SPDX-License-Identifier: MIT */
/*
 * read_file ROM NAME.EXT - writes the file NAME.EXT from the root directory of the device ROM to
 * standard output.
 *
 * Select the device with QXRom, open the file (a file handle 0-3), read it whole in one call,
 * close the handle.
 */
#include "example_common.h"

/* Larger than any file a device of 256 pages holds (28 bytes a page), plus the 8 bytes that
 * follow the data of counter and SHA files. */
#define FILE_BUFFER_SIZE 8192

int main(int argc, char **argv)
{
    static uint8_t state[ZUMF_STATE_BUFFER_SIZE];
    static uint8_t data[FILE_BUFFER_SIZE];
    uint8_t entry[ZUMF_FILE_ENTRY_SIZE];
    int16_t rom[ZUMF_ROM_SIZE];
    int16_t file, n;
    int32_t h;
    int status = 0;

    if (argc != 3 || !example_parse_rom(argv[1], rom) || !example_parse_file_name(argv[2], entry)) {
        fprintf(stderr, "usage: read_file ROM NAME.EXT\n");
        return 2;
    }
    h = example_start_session();
    if (!h) return 1;
    QXRom(h, state, rom);

    file = QXOpenFile(h, state, entry);
    if (file < 0) {
        status = example_fail("QXOpenFile", file, ZUMF_LAYER_FILE);
    } else {
        n = QXReadFile(h, state, file, data, FILE_BUFFER_SIZE);
        if (n < 0)
            status = example_fail("QXReadFile", n, ZUMF_LAYER_FILE);
        else
            fwrite(data, 1, (size_t)n, stdout);
        QXCloseFile(h, state, file);
    }
    QXEndSession(h);
    return status;
}
