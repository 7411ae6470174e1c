/* SPDX-License-Identifier: MIT */
/*
 * write_file [--format] ROM NAME.EXT < DATA - writes standard input as the file NAME.EXT in the
 * root directory of the rewritable memory device ROM (NVRAM, EEPROM), replacing a file of that
 * name. --format first gives the device an empty file structure.
 *
 * QXCreateFile reserves a file handle and says how many bytes fit; QXWriteFile writes the whole
 * file in one call and closes the handle.
 */
#include "example_common.h"

#define MAX_FILE_SIZE 7140 /* 255 pages of 28 file bytes */

int main(int argc, char **argv)
{
    static uint8_t state[ZUMF_STATE_BUFFER_SIZE];
    static uint8_t data[MAX_FILE_SIZE];
    uint8_t entry[ZUMF_FILE_ENTRY_SIZE];
    int16_t rom[ZUMF_ROM_SIZE];
    int16_t r, file, space = 0;
    int32_t h;
    long length;
    int format = argc > 1 && strcmp(argv[1], "--format") == 0;
    int status = 0;

    if (argc != 3 + format || !example_parse_rom(argv[1 + format], rom) ||
        !example_parse_file_name(argv[2 + format], entry)) {
        fprintf(stderr, "usage: write_file [--format] ROM NAME.EXT < DATA\n");
        return 2;
    }
    length = example_read_stdin(data, sizeof data);
    if (length < 0) {
        fprintf(stderr, "write_file: more than %d bytes on standard input\n", MAX_FILE_SIZE);
        return 2;
    }
    h = example_start_session();
    if (!h) return 1;
    QXRom(h, state, rom);

    if (format && (r = QXFormat(h, state)) != 1) {
        status = example_fail("QXFormat", r, ZUMF_LAYER_FILE);
        goto end;
    }
    r = QXDeleteFile(h, state, entry);
    if (r != 1 && r != ZUMF_FS_NOT_FOUND) {
        status = example_fail("QXDeleteFile", r, ZUMF_LAYER_FILE);
        goto end;
    }
    file = QXCreateFile(h, state, &space, entry);
    if (file < 0) {
        status = example_fail("QXCreateFile", file, ZUMF_LAYER_FILE);
        goto end;
    }
    if (length > space) {
        fprintf(stderr, "write_file: %ld bytes, the device has room for %d\n", length, space);
        QXCloseFile(h, state, file);
        status = 1;
        goto end;
    }
    r = QXWriteFile(h, state, file, data, (int16_t)length);
    if (r < 0) {
        QXCloseFile(h, state, file);
        status = example_fail("QXWriteFile", r, ZUMF_LAYER_FILE);
        goto end;
    }
    printf("wrote %d bytes to %s\n", r, argv[2 + format]);
end:
    QXEndSession(h);
    return status;
}
