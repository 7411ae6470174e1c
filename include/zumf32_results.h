/* SPDX-License-Identifier: MIT */
/*
 * zumf32_results.h - names and one-line texts of the ZUMF32 result codes, per layer.
 * Header only: it adds no export to the library. Included by zumf32.h.
 */
#ifndef ZUMF32_RESULTS_H
#define ZUMF32_RESULTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Which layer produced a code: the same number means different things per layer. */
typedef enum ZumfLayer {
    /* The value only picks a table in zumf_result_info. The code itself carries no layer, so the
       caller must remember which kind of function returned it: -7 is "no device" here, a CRC or
       echo error in the transport layer and an existing name in the file layer. */
    ZUMF_LAYER_NET = 0,       /* sessions, search, selection, CRC, family records, block transfers */
    ZUMF_LAYER_TRANSPORT = 1, /* packet and page reads and writes, EPROM programming */
    ZUMF_LAYER_FILE = 2       /* file and directory operations, program jobs, add files */
} ZumfLayer;

/* One row of a result table. The strings are literals, so they last as long as the program and
   must not be freed or changed. */
typedef struct ZumfResultInfo {
    /* Written as a plain number in the rows, so the compiler does not tie it to the constant
       spelled in name; a change to either must be made in both places. A signed 16-bit result
       widens to int with its sign kept. */
    int code;
    const char *name;
    const char *text;
} ZumfResultInfo;

/* Row order does not matter to the lookup, but a code must appear once per table, because a second
   row with the same code would never be reached. Being static in a header, the table is separate
   in each source file that includes it, so compare rows by code and not by address. */
static const ZumfResultInfo zumf_results_net[] = {
    {1, "ZUMF_OK", "success"},
    {0, "ZUMF_NONE", "nothing found or nothing done"},
    {-1, "ZUMF_NET_PORT_NOT_READY", "port not ready, or the bus reset reported a failure"},
    {-2, "ZUMF_NET_NOT_AVAILABLE", "not available: registry key missing, null argument, family not listed or device unusable"},
    {-3, "ZUMF_NET_NOT_SUPPORTED", "function not supported by the port driver"},
    {-7, "ZUMF_NET_NO_DEVICE", "no device answered the reset"},
    {-8, "ZUMF_NET_BLOCK_TOO_LONG", "block longer than 1024 bytes"},
    {-9, "ZUMF_NET_ROM_UNAVAILABLE", "registration number unavailable"},
    {-13, "ZUMF_NET_BAD_CRC_MODE", "bad CRC mode"},
    {-17, "ZUMF_NET_BLOCK_INCOMPLETE", "block transfer incomplete, or port not ready in the device check"},
    {-21, "ZUMF_NET_NO_PROGRAM_JOB", "write access to an EPROM device without a pending program job for it"},
    {-200, "ZUMF_SESSION_INVALID", "session not valid, or no port slot free in the state buffer"},
    {-201, "ZUMF_NO_DRIVER", "no driver loaded for the port type, or the driver lacks the entry"},
};

/* There is no row for -2, so that value gets no info in this layer although the net and file
   tables define it. -200 and -201 keep the same meaning in all three tables and are repeated in
   each. */
static const ZumfResultInfo zumf_results_transport[] = {
    {1, "ZUMF_OK", "success"},
    {0, "ZUMF_NONE", "nothing done"},
    {-1, "ZUMF_TP_PORT_NOT_READY", "port not ready"},
    {-3, "ZUMF_TP_NOT_SUPPORTED", "function not supported by the port driver"},
    {-4, "ZUMF_TP_FAILED", "page or address out of range, bad length, packet CRC wrong, transfer or selection failed, or read-back differs"},
    {-5, "ZUMF_TP_BUFFER_TOO_SMALL", "packet longer than the caller's buffer"},
    {-6, "ZUMF_TP_PAST_END", "packet or program address runs past the device's memory"},
    {-7, "ZUMF_TP_DEVICE_CRC", "a CRC sent by the device, or the echo of a command or address, is wrong"},
    {-8, "ZUMF_TP_BLOCK_TOO_LONG", "program block longer than 4095 bytes"},
    {-9, "ZUMF_TP_NOT_SERVED", "device not served by this operation"},
    {-10, "ZUMF_TP_REDIRECTED", "page redirected; byte 0 of the buffer holds the replacement page"},
    {-11, "ZUMF_TP_BIT_CLEARED", "EPROM byte already holds 0 on a bit the new value needs as 1"},
    {-200, "ZUMF_SESSION_INVALID", "session not valid, or no port slot free in the state buffer"},
    {-201, "ZUMF_NO_DRIVER", "no driver loaded for the port type, or the driver lacks the entry"},
};

/* 204 is the one positive code besides 1 with a row of its own, so a count of 204 looked up in
   this layer would read as "an entry was returned". -23 has no row. */
static const ZumfResultInfo zumf_results_file[] = {
    {1, "ZUMF_OK", "success"},
    {0, "ZUMF_NONE", "nothing found"},
    {204, "ZUMF_FILE_ENTRY_RETURNED", "an entry was returned"},
    {-1, "ZUMF_FS_BUS_ERROR", "bus communication error (CRC or echo)"},
    {-2, "ZUMF_FS_DEVICE_UNUSABLE", "device not usable for this operation"},
    {-3, "ZUMF_FS_DAMAGED", "damaged or unreadable file structure"},
    {-4, "ZUMF_FS_BUFFER_TOO_SMALL", "buffer too small for the file, or single-page file too long"},
    {-5, "ZUMF_FS_NO_FILE_HANDLE", "no free file handle"},
    {-6, "ZUMF_FS_NOT_FOUND", "file or directory not found"},
    {-7, "ZUMF_FS_EXISTS", "name already exists, or is open on another handle"},
    {-8, "ZUMF_FS_HANDLE_NOT_IN_USE", "file handle not in use"},
    {-9, "ZUMF_FS_NOT_OPEN_FOR_READING", "handle not opened for reading, or program job device unavailable"},
    {-10, "ZUMF_FS_NO_SPACE", "not enough free pages"},
    {-11, "ZUMF_FS_WRITE_FAILED", "a page write still failing after its retries"},
    {-12, "ZUMF_FS_NOT_CREATED_FOR_WRITING", "handle opened for reading, not created for writing"},
    {-13, "ZUMF_FS_NOT_ALLOWED", "operation not allowed on this kind of file or with this value"},
    {-14, "ZUMF_FS_BAD_NAME", "bad file name character or extension"},
    {-15, "ZUMF_FS_READ_ONLY", "file is read-only"},
    {-16, "ZUMF_FS_BAD_FILE_HANDLE", "file handle outside 0-3, or not in use"},
    {-17, "ZUMF_FS_TRANSPORT_FAILED", "transport failure"},
    {-18, "ZUMF_FS_CHDIR_FAILED", "directory change failed"},
    {-19, "ZUMF_FS_DIR_NOT_EMPTY", "directory is not empty"},
    {-20, "ZUMF_FS_DEPTH_LIMIT", "directory depth limit (10 levels) reached"},
    {-21, "ZUMF_FS_NO_PROGRAM_JOB", "no program job pending for this device"},
    {-22, "ZUMF_FS_PAGE_STUCK", "EPROM page can neither be programmed in place nor moved"},
    {-24, "ZUMF_FS_ADD_FILE_TERMINATED", "add file already terminated"},
    {-200, "ZUMF_SESSION_INVALID", "session not valid, or no port slot free in the state buffer"},
    {-201, "ZUMF_NO_DRIVER", "no driver loaded for the port type, or the driver lacks the entry"},
};

/* Finds the row for a code within one layer. The result points into a static table, or is null
   when the layer has no such code, so callers must test it as the two functions below do. */
static inline const ZumfResultInfo *zumf_result_info(int code, ZumfLayer layer)
{
    /* The net table is also the answer for a layer value outside the enum, since only the other
       two layers are tested for. */
    const ZumfResultInfo *table = zumf_results_net;
    /* The size is taken from the array and not from table, which is a pointer and would give the
       wrong count. */
    unsigned count = sizeof zumf_results_net / sizeof zumf_results_net[0];
    unsigned i;
    if (layer == ZUMF_LAYER_TRANSPORT) {
        table = zumf_results_transport;
        /* The count must change together with table: the net table has 13 rows, this one 14 and
           the file table 28, so a stale count would skip rows or read past the end. */
        count = sizeof zumf_results_transport / sizeof zumf_results_transport[0];
    } else if (layer == ZUMF_LAYER_FILE) {
        table = zumf_results_file;
        count = sizeof zumf_results_file / sizeof zumf_results_file[0];
    }
    for (i = 0; i < count; ++i)
        if (table[i].code == code) return &table[i];
    return 0;
}

/* Name of a code in a layer, e.g. "ZUMF_FS_NOT_FOUND"; "ZUMF_UNKNOWN" for a value the layer
 * does not define (a driver's own negative value passed on). */
static inline const char *zumf_result_name(int code, ZumfLayer layer)
{
    const ZumfResultInfo *info = zumf_result_info(code, layer);
    /* Positive counts without a row also end here: 5 gives "ZUMF_UNKNOWN", although
       zumf_result_text calls it a success. */
    return info ? info->name : "ZUMF_UNKNOWN";
}

/* One-line text of a code in a layer. */
static inline const char *zumf_result_text(int code, ZumfLayer layer)
{
    const ZumfResultInfo *info = zumf_result_info(code, layer);
    if (info) return info->text;
    /* Zero never gets this far, as each table has a row for it. A count of 32 gives "success
       (count)", while a count of 1 has already matched the plain "success" row; -2 in the
       transport layer gives the second text. */
    return code > 0 ? "success (count)" : "code not defined by the interface (passed on from the port driver)";
}

#ifdef __cplusplus
}
#endif

#endif /* ZUMF32_RESULTS_H */
