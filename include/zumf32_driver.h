/* SPDX-License-Identifier: MIT */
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

/*
 * The entry table, one row per slot: X(slot, SLOT_NAME, Name, kind, missing). The entry's name is
 * "QX" followed by Name, its signature QXName_fn below and its slot ZUMF_SLOT_<SLOT_NAME>; kind is
 * one of REQUIRED, FALLBACK, OPTIONAL, UNUSED (above). `missing` is what the library's exported
 * function answers when the slot is empty: the driver is not loaded, or lacks an optional entry.
 * The slot numbers below, the library's loader, forwarders and fallback choice, and the wrapper
 * list of the fault-injecting driver are all made from this list.
 */
#define ZUMF_DRIVER_ENTRIES(X) \
    X(0, SETUP, Setup, REQUIRED, ZUMF_NO_DRIVER)                                                                           \
    X(1, TOUCH_BYTE, TouchByte, REQUIRED, ZUMF_NO_DRIVER)                                                                  \
    X(2, TOUCH_RESET, TouchReset, REQUIRED, ZUMF_NO_DRIVER)                                                                \
    X(3, TOUCH_BIT, TouchBit, REQUIRED, ZUMF_NO_DRIVER)                                                                    \
    X(4, CLOSE, Close, REQUIRED, ZUMF_NO_DRIVER)                                                                           \
    X(5, PROGRAM_PULSE, ProgramPulse, OPTIONAL, ZUMF_NET_NOT_SUPPORTED)           /* EPROM programming fails without it */ \
    X(6, PORT_SETUP, PortSetup, REQUIRED, ZUMF_NO_DRIVER)                                                                  \
    X(7, LINE, Line, OPTIONAL, ZUMF_NET_NOT_SUPPORTED)                                                                     \
    X(8, SKEIN_COM, SkeinCom, OPTIONAL, ZUMF_NET_NOT_SUPPORTED)                   /* bus speed */                          \
    X(9, SKEIN_LEVEL, SkeinLevel, OPTIONAL, ZUMF_NET_NOT_SUPPORTED)               /* strong pull-up */                     \
    X(10, DISCONNECT, Disconnect, UNUSED, ZUMF_NO_DRIVER)                                                                  \
    X(11, EXTENDED_START_SESSION, ExtendedStartSession, REQUIRED, ZUMF_NO_DRIVER)                                          \
    X(12, END_SESSION, EndSession, REQUIRED, ZUMF_NO_DRIVER)                                                               \
    X(13, VALID_SESSION, ValidSession, REQUIRED, ZUMF_NO_DRIVER)                                                           \
    X(14, GET_VERSION, GetVersion, REQUIRED, ZUMF_NO_DRIVER)                                                               \
    X(15, FIRST, First, FALLBACK, ZUMF_NO_DRIVER)                                 /* search */                             \
    X(16, NEXT, Next, FALLBACK, ZUMF_NO_DRIVER)                                   /* search */                             \
    X(17, SEARCH, Search, FALLBACK, ZUMF_NO_DRIVER)                               /* search */                             \
    X(18, ACCESS, Access, FALLBACK, ZUMF_NO_DRIVER)                               /* selection */                          \
    X(19, OVER_ACCESS, OverAccess, FALLBACK, ZUMF_NO_DRIVER)                      /* selection */                          \
    X(20, STRONG_ACCESS, StrongAccess, FALLBACK, ZUMF_NO_DRIVER)                  /* selection */                          \
    X(21, STRONG_ALARM_ACCESS, StrongAlarmAccess, FALLBACK, ZUMF_NO_DRIVER)       /* selection */                          \
    X(22, ROM, Rom, FALLBACK, ZUMF_NO_DRIVER)                                     /* current registration number */        \
    X(23, FIRST_ALARM, FirstAlarm, FALLBACK, ZUMF_NO_DRIVER)                      /* search */                             \
    X(24, NEXT_ALARM, NextAlarm, FALLBACK, ZUMF_NO_DRIVER)                        /* search */                             \
    X(25, FAMILY_SEARCH_SETUP, FamilySearchSetup, FALLBACK, ZUMF_NO_DRIVER)       /* search */                             \
    X(26, SKIP_FAMILY, SkipFamily, FALLBACK, ZUMF_NO_DRIVER)                      /* search */                             \
    X(27, AUTO_OVER_DRIVE, AutoOverDrive, FALLBACK, ZUMF_NO_DRIVER)               /* selection */                          \
    X(28, READ_PACKET, ReadPacket, FALLBACK, ZUMF_NO_DRIVER)                      /* packet read */                        \
    X(29, WRITE_PACKET, WritePacket, FALLBACK, ZUMF_NO_DRIVER)                    /* packet write */                       \
    X(30, BLOCK_IO, BlockIO, FALLBACK, ZUMF_NO_DRIVER)                            /* reset + block */                      \
    X(31, EXTENDED_READ_PAGE, ExtendedReadPage, FALLBACK, ZUMF_NO_DRIVER)         /* raw and status page read */           \
    X(32, PROGRAM_BYTE, ProgramByte, FALLBACK, ZUMF_NO_DRIVER)                    /* EPROM programming */                  \
    X(33, PROGRAM_BLOCK, ProgramBlock, FALLBACK, ZUMF_NO_DRIVER)                  /* EPROM programming */                  \
    X(34, TRANSFER, Transfer, UNUSED, ZUMF_NO_DRIVER)                                                                      \
    X(35, GET_TRANSFER, GetTransfer, UNUSED, ZUMF_NO_DRIVER)                                                               \
    X(36, SEND_TRANSFER, SendTransfer, UNUSED, ZUMF_NO_DRIVER)                                                             \
    X(37, SEND_SLEEP, SendSleep, UNUSED, ZUMF_NO_DRIVER)                                                                   \
    X(38, LOOK_FOR_SLEEP, LookForSleep, UNUSED, ZUMF_NO_DRIVER)                                                            \
    X(39, GET_ACK, GetAck, UNUSED, ZUMF_NO_DRIVER)                                                                         \
    X(40, SEND_ACK, SendAck, UNUSED, ZUMF_NO_DRIVER)                                                                       \
    X(41, BLOCK_STREAM, BlockStream, FALLBACK, ZUMF_NET_NOT_SUPPORTED)            /* block without reset */                \
    X(42, GET_ADAPTER_SPEC, GetAdapterSpec, REQUIRED, ZUMF_NO_DRIVER)                                                      \
    /* end of ZUMF_DRIVER_ENTRIES */

#define ZUMF_DRIVER_SLOT_ENUMERATOR(slot, id, name, kind, missing) ZUMF_SLOT_##id = slot,

enum ZumfDriverSlot {
    ZUMF_DRIVER_ENTRIES(ZUMF_DRIVER_SLOT_ENUMERATOR)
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
