// SPDX-License-Identifier: MIT
/*
 * example_common.h - small helpers shared by the ZUMF32 C examples: starting a session on the
 * registry's default port, parsing registration numbers and file names, reporting failures with
 * the result code's name.
 */
#ifndef ZUMF32_EXAMPLE_COMMON_H
#define ZUMF32_EXAMPLE_COMMON_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zumf32.h>

/* Prints "call: NAME (code): text" for a failed call and returns 1, the examples' exit status. */
static inline int example_fail(const char *call, int code, ZumfLayer layer)
{
    fprintf(stderr, "%s: %s (%d): %s\n", call, zumf_result_name(code, layer), code,
            zumf_result_text(code, layer));
    return 1;
}

/* A session on the default port (registry values DefaultPortType and DefaultPortNum). */
static inline int32_t example_start_session(void)
{
    int16_t port_number, port_type;
    int16_t r = QXReadDefaultPort(&port_number, &port_type);
    int32_t handle;
    if (r != 1) {
        example_fail("QXReadDefaultPort", r, ZUMF_LAYER_NET);
        return 0;
    }
    handle = QXExtendedStartSession(port_number, port_type, NULL);
    if (handle <= 0) { /* 0: the port is busy; negative: no driver */
        example_fail("QXExtendedStartSession", (int)handle, ZUMF_LAYER_NET);
        return 0;
    }
    return handle;
}

static inline int example_hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* "0C5E27000A3C0027" (family code first) into the eight shorts QXRom takes; 1 on success. */
static inline int example_parse_rom(const char *text, int16_t rom[ZUMF_ROM_SIZE])
{
    int i;
    if (strlen(text) != 2 * ZUMF_ROM_SIZE) return 0;
    for (i = 0; i < ZUMF_ROM_SIZE; ++i) {
        int hi = example_hex_digit(text[2 * i]), lo = example_hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        rom[i] = (int16_t)(hi * 16 + lo);
    }
    return rom[0] != 0; /* family 0 cannot be selected: QXRom reads when rom[0] is 0 */
}

/* "NAME.EXT" (name 1-4 characters, extension 0-127) into a zeroed FileEntry; 1 on success. */
static inline int example_parse_file_name(const char *text, uint8_t entry[ZUMF_FILE_ENTRY_SIZE])
{
    const char *dot = strrchr(text, '.');
    size_t length = dot ? (size_t)(dot - text) : 0;
    char *end = NULL;
    long extension;
    size_t i;
    if (!dot || length < 1 || length > 4 || dot[1] == '\0') return 0;
    extension = strtol(dot + 1, &end, 10);
    if (*end != '\0' || extension < 0 || extension > 127) return 0;
    memset(entry, 0, ZUMF_FILE_ENTRY_SIZE);
    for (i = 0; i < 4; ++i) entry[ZUMF_FILE_ENTRY_NAME + i] = (uint8_t)(i < length ? text[i] : ' ');
    entry[ZUMF_FILE_ENTRY_EXTENSION] = (uint8_t)extension;
    return 1;
}

/* Reads all of stdin into buffer (at most capacity bytes); the count, or -1 when it is longer. */
static inline long example_read_stdin(uint8_t *buffer, size_t capacity)
{
    size_t total = 0, n;
    while ((n = fread(buffer + total, 1, capacity - total, stdin)) > 0) {
        total += n;
        if (total == capacity) return fgetc(stdin) == EOF ? (long)total : -1;
    }
    return (long)total;
}

#endif /* ZUMF32_EXAMPLE_COMMON_H */
