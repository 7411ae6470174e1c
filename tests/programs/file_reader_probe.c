/* SPDX-License-Identifier: MIT */
/* Child process for the file tests: reads files from a device in a fresh process, from what the
 * bus holds alone.
 *   file_reader_probe PORT_TYPE PORT_NUMBER ROM_HEX PATH...
 * PATH is DIR/.../NAME.EXT (names of up to 4 characters, padded with spaces). For each path it
 * prints "PATH RESULT HEX", RESULT being the byte count or the failing code, HEX the file bytes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zumf32.h"

static unsigned char state[ZUMF_STATE_BUFFER_SIZE];
static unsigned char contents[8192];

static void PadName(const char *from, size_t length, unsigned char *to) {
    memset(to, ' ', 4);
    memcpy(to, from, length < 4 ? length : 4);
}

/* Changes to the directories of path from the root and fills entry with the file's name. */
static int16_t Locate(int32_t handle, const char *path, unsigned char *entry) {
    unsigned char directories[ZUMF_DIRECTORY_PATH_SIZE];
    const char *name = path;
    const char *slash;
    const char *dot;
    memset(directories, 0, sizeof directories);
    directories[ZUMF_DIRECTORY_PATH_REFERENCE] = '\\';
    while ((slash = strchr(name, '/')) != NULL) {
        const int count = directories[ZUMF_DIRECTORY_PATH_COUNT];
        if (count >= ZUMF_DIRECTORY_MAX_DEPTH) return -1;
        PadName(name, (size_t)(slash - name), directories + ZUMF_DIRECTORY_PATH_NAMES + 4 * count);
        directories[ZUMF_DIRECTORY_PATH_COUNT] = (unsigned char)(count + 1);
        name = slash + 1;
    }
    const int16_t r = QXChangeDirectory(handle, state, 0, directories);
    if (r != 1) return r;
    dot = strchr(name, '.');
    if (dot == NULL) return -1;
    memset(entry, 0, ZUMF_FILE_ENTRY_SIZE);
    PadName(name, (size_t)(dot - name), entry + ZUMF_FILE_ENTRY_NAME);
    entry[ZUMF_FILE_ENTRY_EXTENSION] = (unsigned char)atoi(dot + 1);
    return 1;
}

int main(int argc, char **argv) {
    int16_t rom[ZUMF_ROM_SIZE];
    int i;
    if (argc < 4 || strlen(argv[3]) != 16) {
        fprintf(stderr, "usage: file_reader_probe PORT_TYPE PORT_NUMBER ROM_HEX PATH...\n");
        return 2;
    }
    const int32_t handle = QXExtendedStartSession((int16_t)atoi(argv[2]), (int16_t)atoi(argv[1]), NULL);
    if (handle <= 0) {
        fprintf(stderr, "no session: %d\n", (int)handle);
        return 1;
    }
    for (i = 0; i < ZUMF_ROM_SIZE; ++i) {
        char hex[3] = {argv[3][2 * i], argv[3][2 * i + 1], 0};
        rom[i] = (int16_t)strtol(hex, NULL, 16);
    }
    QXRom(handle, state, rom);
    for (i = 4; i < argc; ++i) {
        unsigned char entry[ZUMF_FILE_ENTRY_SIZE];
        int16_t r = Locate(handle, argv[i], entry);
        int16_t file;
        int k;
        if (r == 1) {
            file = QXOpenFile(handle, state, entry);
            r = file;
            if (file >= 0) {
                r = QXReadFile(handle, state, file, contents, (int16_t)sizeof contents);
                QXCloseFile(handle, state, file);
            }
        }
        printf("%s %d ", argv[i], (int)r);
        for (k = 0; k < r; ++k) printf("%02X", contents[k]);
        printf("\n");
    }
    QXEndSession(handle);
    return 0;
}
