/*
 * zumf32_driver.h - the port driver interface of ZUMF32.
 *
 * A port driver is a shared library (a DLL on Windows) for one kind of bus adapter. The library
 * looks its entries up by name, in the slot order below, when the first session of the port type
 * starts. Every entry uses QXAPI, takes the session handle first (except QXExtendedStartSession and
 * QXGetVersion) and returns a signed 16-bit code.
 *
 * Kinds:
 *   required - the driver is rejected when one of the 11 is missing.
 *   fallback - optional; without it the library uses its own implementation, built from the
 *              driver's low-level entries. A driver's own entry always wins.
 *   optional - without it the slot stays empty and the exported function fails (-3 or -201).
 *   unused   - looked up and stored, never called by the library.
 *
 * What the library relies on:
 *   QXExtendedStartSession returns a handle with the port type in bits 4-7 and the port number in
 *   bits 0-3; all other bits are the driver's. QXValidSession and QXPortSetup return exactly 1 for
 *   valid/ready. QXTouchReset: 1 or 2 = devices answered, 3 = reset again, 4 = failure, negative =
 *   error, other = no device. QXTouchByte returns the byte sampled (0xFF reads). QXTouchBit returns
 *   the bit sampled. QXSkeinCom (1, 0) reads the speed (0 normal, 1 overdrive), (0, s) sets it and
 *   returns the speed now set. QXSkeinLevel (0, 1, 0) starts power delivery, (0, 0, 0) ends it.
 *   QXProgramPulse gives one programming pulse. QXGetVersion writes the driver's version text.
 */
#ifndef ZUMF32_DRIVER_H
#define ZUMF32_DRIVER_H

#include "zumf32.h"

#ifdef __cplusplus
extern "C" {
#endif

enum ZumfDriverSlot {
    ZUMF_SLOT_SETUP = 0,                  /* required */
    ZUMF_SLOT_TOUCH_BYTE = 1,             /* required */
    ZUMF_SLOT_TOUCH_RESET = 2,            /* required */
    ZUMF_SLOT_TOUCH_BIT = 3,              /* required */
    ZUMF_SLOT_CLOSE = 4,                  /* required */
    ZUMF_SLOT_PROGRAM_PULSE = 5,          /* optional: EPROM programming fails with -3 without it */
    ZUMF_SLOT_PORT_SETUP = 6,             /* required */
    ZUMF_SLOT_LINE = 7,                   /* optional */
    ZUMF_SLOT_SKEIN_COM = 8,              /* optional: bus speed; -3 without it */
    ZUMF_SLOT_SKEIN_LEVEL = 9,            /* optional: strong pull-up; -3 without it */
    ZUMF_SLOT_DISCONNECT = 10,            /* unused */
    ZUMF_SLOT_EXTENDED_START_SESSION = 11,/* required */
    ZUMF_SLOT_END_SESSION = 12,           /* required */
    ZUMF_SLOT_VALID_SESSION = 13,         /* required */
    ZUMF_SLOT_GET_VERSION = 14,           /* required */
    ZUMF_SLOT_FIRST = 15,                 /* fallback: search */
    ZUMF_SLOT_NEXT = 16,                  /* fallback: search */
    ZUMF_SLOT_SEARCH = 17,                /* fallback: search */
    ZUMF_SLOT_ACCESS = 18,                /* fallback: selection */
    ZUMF_SLOT_OVER_ACCESS = 19,           /* fallback: selection */
    ZUMF_SLOT_STRONG_ACCESS = 20,         /* fallback: selection */
    ZUMF_SLOT_STRONG_ALARM_ACCESS = 21,   /* fallback: selection */
    ZUMF_SLOT_ROM = 22,                   /* fallback: current registration number */
    ZUMF_SLOT_FIRST_ALARM = 23,           /* fallback: search */
    ZUMF_SLOT_NEXT_ALARM = 24,            /* fallback: search */
    ZUMF_SLOT_FAMILY_SEARCH_SETUP = 25,   /* fallback: search */
    ZUMF_SLOT_SKIP_FAMILY = 26,           /* fallback: search */
    ZUMF_SLOT_AUTO_OVER_DRIVE = 27,       /* fallback: selection */
    ZUMF_SLOT_READ_PACKET = 28,           /* fallback: packet read */
    ZUMF_SLOT_WRITE_PACKET = 29,          /* fallback: packet write */
    ZUMF_SLOT_BLOCK_IO = 30,              /* fallback: reset + block */
    ZUMF_SLOT_EXTENDED_READ_PAGE = 31,    /* fallback: raw and status page read */
    ZUMF_SLOT_PROGRAM_BYTE = 32,          /* fallback: EPROM programming */
    ZUMF_SLOT_PROGRAM_BLOCK = 33,         /* fallback: EPROM programming */
    ZUMF_SLOT_TRANSFER = 34,              /* unused */
    ZUMF_SLOT_GET_TRANSFER = 35,          /* unused */
    ZUMF_SLOT_SEND_TRANSFER = 36,         /* unused */
    ZUMF_SLOT_SEND_SLEEP = 37,            /* unused */
    ZUMF_SLOT_LOOK_FOR_SLEEP = 38,        /* unused */
    ZUMF_SLOT_GET_ACK = 39,               /* unused */
    ZUMF_SLOT_SEND_ACK = 40,              /* unused */
    ZUMF_SLOT_BLOCK_STREAM = 41,          /* fallback: block without reset */
    ZUMF_SLOT_GET_ADAPTER_SPEC = 42,      /* required */
    ZUMF_SLOT_COUNT = 43
};

/* Entry signatures, one per slot. */
typedef int16_t(QXAPI *QXSetup_fn)(int32_t handle);
typedef int16_t(QXAPI *QXTouchByte_fn)(int32_t handle, int16_t byte);
typedef int16_t(QXAPI *QXTouchReset_fn)(int32_t handle);
typedef int16_t(QXAPI *QXTouchBit_fn)(int32_t handle, int16_t bit);
typedef int16_t(QXAPI *QXClose_fn)(int32_t handle);
typedef int16_t(QXAPI *QXProgramPulse_fn)(int32_t handle);
typedef int16_t(QXAPI *QXPortSetup_fn)(int32_t handle);
typedef int16_t(QXAPI *QXLine_fn)(int32_t handle, int32_t value);
typedef int16_t(QXAPI *QXSkeinCom_fn)(int32_t handle, int16_t operation, int16_t value);
typedef int16_t(QXAPI *QXSkeinLevel_fn)(int32_t handle, int16_t a, int16_t b, int16_t c);
typedef int16_t(QXAPI *QXDisconnect_fn)(int32_t handle);
typedef int32_t(QXAPI *QXExtendedStartSession_fn)(int16_t port_number, int16_t port_type, int32_t *options);
typedef int16_t(QXAPI *QXEndSession_fn)(int32_t handle);
typedef int16_t(QXAPI *QXValidSession_fn)(int32_t handle);
typedef int16_t(QXAPI *QXGetVersion_fn)(char *text);
typedef int16_t(QXAPI *QXFirst_fn)(int32_t handle, uint8_t *state);
typedef int16_t(QXAPI *QXNext_fn)(int32_t handle, uint8_t *state);
typedef int16_t(QXAPI *QXSearch_fn)(int32_t handle, uint8_t *state, int16_t reset_state, int16_t do_reset,
                                    int16_t command);
typedef int16_t(QXAPI *QXAccess_fn)(int32_t handle, uint8_t *state);
typedef int16_t(QXAPI *QXOverAccess_fn)(int32_t handle, uint8_t *state);
typedef int16_t(QXAPI *QXStrongAccess_fn)(int32_t handle, uint8_t *state);
typedef int16_t(QXAPI *QXStrongAlarmAccess_fn)(int32_t handle, uint8_t *state);
typedef int16_t(QXAPI *QXRom_fn)(int32_t handle, uint8_t *state, int16_t *rom);
typedef int16_t(QXAPI *QXFirstAlarm_fn)(int32_t handle, uint8_t *state);
typedef int16_t(QXAPI *QXNextAlarm_fn)(int32_t handle, uint8_t *state);
typedef int16_t(QXAPI *QXFamilySearchSetup_fn)(int32_t handle, uint8_t *state, int16_t family);
typedef int16_t(QXAPI *QXSkipFamily_fn)(int32_t handle, uint8_t *state);
typedef int16_t(QXAPI *QXAutoOverDrive_fn)(int32_t handle, uint8_t *state, int16_t mode);
typedef int16_t(QXAPI *QXReadPacket_fn)(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer,
                                        int16_t capacity);
typedef int16_t(QXAPI *QXWritePacket_fn)(int32_t handle, uint8_t *state, int16_t page, uint8_t *data,
                                         int16_t length);
typedef int16_t(QXAPI *QXBlockIO_fn)(int32_t handle, uint8_t *buffer, int16_t length);
typedef int16_t(QXAPI *QXExtendedReadPage_fn)(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer,
                                              int16_t status_memory);
typedef int16_t(QXAPI *QXProgramByte_fn)(int32_t handle, uint8_t *state, int16_t data, int16_t address,
                                         int16_t status_memory, int16_t *bits_per_pulse, int16_t accept_cleared);
typedef int16_t(QXAPI *QXProgramBlock_fn)(int32_t handle, uint8_t *state, uint8_t *data, int16_t length,
                                          int16_t address, int16_t *bits_per_pulse);
typedef int16_t(QXAPI *QXTransfer_fn)(int32_t handle, uint8_t *buffer, int16_t length);
typedef int16_t(QXAPI *QXGetTransfer_fn)(int32_t handle, uint8_t *buffer, int16_t length);
typedef int16_t(QXAPI *QXSendTransfer_fn)(int32_t handle, uint8_t *buffer, int16_t length);
typedef int16_t(QXAPI *QXSendSleep_fn)(int32_t handle, int16_t value);
typedef int16_t(QXAPI *QXLookForSleep_fn)(int32_t handle);
typedef int16_t(QXAPI *QXGetAck_fn)(int32_t handle);
typedef int16_t(QXAPI *QXSendAck_fn)(int32_t handle, int16_t value);
typedef int16_t(QXAPI *QXBlockStream_fn)(int32_t handle, uint8_t *buffer, int16_t length);
typedef int16_t(QXAPI *QXGetAdapterSpec_fn)(int32_t handle, void *record);

#ifdef __cplusplus
}
#endif

#endif /* ZUMF32_DRIVER_H */
