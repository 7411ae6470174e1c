/*
 * zumf32.h - the ZUMF32 application interface to devices on the Skein bus.
 *
 * Global rules
 * - Every function uses the QXAPI calling convention (__stdcall on 32-bit Windows) and C linkage.
 * - Arguments documented as short are signed 16-bit values; results are signed 16-bit codes except
 *   the two session starts (a 32-bit session handle) and QXCRC (a 32-bit value).
 * - The library allocates nothing for its callers. All per-port state lives in a caller-owned state
 *   buffer of ZUMF_STATE_BUFFER_SIZE bytes, passed to every call for the same ports. It may be
 *   zero-filled or left uninitialised before the first call.
 * - The library takes no locks. Callers serialise calls that share a state buffer or a port.
 * - Result codes: 1 (or a count) is success, 0 is "nothing found", negative values are failures.
 *   A negative value means different things depending on the layer that produced it; see the
 *   ZUMF_* result names below and zumf_result_text().
 *
 * Calling order
 *   QXReadDefaultPort -> QXExtendedStartSession -> QXFirst/QXNext (or QXRom to select a known
 *   device) -> memory and file operations on the selected device -> QXEndSession.
 */
#ifndef ZUMF32_H
#define ZUMF32_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define QXAPI __stdcall
#else
#define QXAPI
#endif

#if defined(ZUMF32_BUILDING)
#if defined(_WIN32)
#define ZUMF32_EXPORT
#else
#define ZUMF32_EXPORT __attribute__((visibility("default")))
#endif
#else
#define ZUMF32_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Record sizes and offsets ------------------------------------------------------------- */

/* Caller-owned state buffer: port directory, 16 port slots and the program job area. */
#define ZUMF_STATE_BUFFER_SIZE 11531
/* Length of the library version text including its terminating zero. */
#define ZUMF_VERSION_TEXT_SIZE 38

/* SearchState record (QXSearchState). */
#define ZUMF_SEARCH_STATE_SIZE 11
#define ZUMF_SEARCH_STATE_ROM 0
#define ZUMF_SEARCH_STATE_LAST_DISCREPANCY 8
#define ZUMF_SEARCH_STATE_LAST_FAMILY_DISCREPANCY 9
#define ZUMF_SEARCH_STATE_LAST_DEVICE 10

/* FamilySpec record (QXGetFamilySpec); 16-bit fields are little-endian. */
#define ZUMF_FAMILY_SPEC_SIZE 114
#define ZUMF_FAMILY_SPEC_PAGES 0
#define ZUMF_FAMILY_SPEC_PAGE_LENGTH 2
#define ZUMF_FAMILY_SPEC_STATUS_PAGES 4
#define ZUMF_FAMILY_SPEC_BYTE7 6
#define ZUMF_FAMILY_SPEC_OVERDRIVE 8
#define ZUMF_FAMILY_SPEC_MEMORY_TYPE 10
#define ZUMF_FAMILY_SPEC_TEXT 64
#define ZUMF_FAMILY_SPEC_TEXT_SIZE 50

/* Raw family record written by GetFamilySpec (_GetFamilySpec@12); byte 0 is not written. */
#define ZUMF_FAMILY_RAW_SIZE 6
#define ZUMF_FAMILY_RAW_LAST_PAGE 1
#define ZUMF_FAMILY_RAW_MEMORY_TYPE 2
#define ZUMF_FAMILY_RAW_BITMAP_PAGE 3
#define ZUMF_FAMILY_RAW_LAST_STATUS_PAGE 4
#define ZUMF_FAMILY_RAW_OVERDRIVE 5

/* FileEntry record (listing, open, create, delete, ...). */
#define ZUMF_FILE_ENTRY_SIZE 40
#define ZUMF_FILE_ENTRY_NAME 0
#define ZUMF_FILE_ENTRY_EXTENSION 4
#define ZUMF_FILE_ENTRY_START_PAGE 5
#define ZUMF_FILE_ENTRY_PAGES 6
#define ZUMF_FILE_ENTRY_ATTRIBUTE 7
#define ZUMF_FILE_ENTRY_BITMAP 8
#define ZUMF_FILE_ENTRY_BITMAP_SIZE 32

/* DirectoryPath record (QXChangeDirectory): count, reference, then 4-byte names. */
#define ZUMF_DIRECTORY_PATH_MAX_NAMES 10
#define ZUMF_DIRECTORY_PATH_SIZE (2 + 4 * ZUMF_DIRECTORY_PATH_MAX_NAMES)
#define ZUMF_DIRECTORY_PATH_COUNT 0
#define ZUMF_DIRECTORY_PATH_REFERENCE 1
#define ZUMF_DIRECTORY_PATH_NAMES 2

/* Registration number: family code first, CRC8 last. */
#define ZUMF_ROM_SIZE 8

/* ---- Memory types (FamilySpec memory type) ------------------------------------------------ */
#define MEM_NONE 0
#define MEM_NVRAM 1
#define MEM_EPROM 2
#define MEM_EPROM_EXT 3
#define MEM_EPROM_SWITCH 4
#define MEM_EEPROM_OTP 5
#define MEM_NVRAM_COUNTER 6
#define MEM_EEPROM 7
#define MEM_TEMP_LOGGER 8
#define MEM_ADC 9
#define MEM_SHA 10

/* ---- Result codes ---------------------------------------------------------------------------
 * The same negative number has a meaning per layer: the frame and network layer (sessions,
 * search, selection, CRC, family records, block transfers), the transport layer (packet and page
 * reads and writes, EPROM programming) and the file structure (file and directory operations).
 */
#define ZUMF_OK 1
#define ZUMF_NONE 0
#define ZUMF_FILE_ENTRY_RETURNED 204 /* QXFirstFile: an entry was returned */

/* Frame and network layer */
#define ZUMF_NET_PORT_NOT_READY (-1)
#define ZUMF_NET_NOT_AVAILABLE (-2)
#define ZUMF_NET_NOT_SUPPORTED (-3)
#define ZUMF_NET_NO_DEVICE (-7)
#define ZUMF_NET_BLOCK_TOO_LONG (-8)
#define ZUMF_NET_ROM_UNAVAILABLE (-9)
#define ZUMF_NET_BAD_CRC_MODE (-13)
#define ZUMF_NET_BLOCK_INCOMPLETE (-17)
#define ZUMF_NET_NO_PROGRAM_JOB (-21)

/* Transport layer */
#define ZUMF_TP_PORT_NOT_READY (-1)
#define ZUMF_TP_NOT_SUPPORTED (-3)
#define ZUMF_TP_FAILED (-4)
#define ZUMF_TP_BUFFER_TOO_SMALL (-5)
#define ZUMF_TP_PAST_END (-6)
#define ZUMF_TP_DEVICE_CRC (-7)
#define ZUMF_TP_BLOCK_TOO_LONG (-8)
#define ZUMF_TP_NOT_SERVED (-9)
#define ZUMF_TP_REDIRECTED (-10)
#define ZUMF_TP_BIT_CLEARED (-11)

/* File structure */
#define ZUMF_FS_BUS_ERROR (-1)
#define ZUMF_FS_DEVICE_UNUSABLE (-2)
#define ZUMF_FS_DAMAGED (-3)
#define ZUMF_FS_BUFFER_TOO_SMALL (-4)
#define ZUMF_FS_NO_FILE_HANDLE (-5)
#define ZUMF_FS_NOT_FOUND (-6)
#define ZUMF_FS_EXISTS (-7)
#define ZUMF_FS_HANDLE_NOT_IN_USE (-8)
#define ZUMF_FS_NOT_OPEN_FOR_READING (-9)
#define ZUMF_FS_NO_SPACE (-10)
#define ZUMF_FS_WRITE_FAILED (-11)
#define ZUMF_FS_NOT_CREATED_FOR_WRITING (-12)
#define ZUMF_FS_NOT_ALLOWED (-13)
#define ZUMF_FS_BAD_NAME (-14)
#define ZUMF_FS_READ_ONLY (-15)
#define ZUMF_FS_BAD_FILE_HANDLE (-16)
#define ZUMF_FS_TRANSPORT_FAILED (-17)
#define ZUMF_FS_CHDIR_FAILED (-18)
#define ZUMF_FS_DIR_NOT_EMPTY (-19)
#define ZUMF_FS_DEPTH_LIMIT (-20)
#define ZUMF_FS_NO_PROGRAM_JOB (-21)
#define ZUMF_FS_PAGE_STUCK (-22)
#define ZUMF_FS_ADD_FILE_TERMINATED (-24)

/* Codes shared by every layer */
#define ZUMF_SESSION_INVALID (-200)
#define ZUMF_NO_DRIVER (-201)

/* ---- Sessions and low-level bus calls ------------------------------------------------------ */

/* Start a session; v holds the port number in bits 0-3 and the port type in bits 4-7.
 * Returns the driver's session handle, or -1 when the type's driver cannot be loaded. */
ZUMF32_EXPORT int32_t QXAPI QXStartSession(int16_t v);
/* Start a session with options. Unless bit 2 of *options is set (or options is null) the bus is
 * set to normal speed. Returns the driver's handle, or -201 when no driver can be loaded. */
ZUMF32_EXPORT int32_t QXAPI QXExtendedStartSession(int16_t port_number, int16_t port_type, int32_t *options);
ZUMF32_EXPORT int16_t QXAPI QXEndSession(int32_t handle);
/* 1 = the handle is a valid session; anything else is not. */
ZUMF32_EXPORT int16_t QXAPI QXValidSession(int32_t handle);
/* Version text of the port type's driver into text; -201 when no driver. */
ZUMF32_EXPORT int16_t QXAPI QXGetTypeVersion(int16_t port_type, char *text);
ZUMF32_EXPORT int16_t QXAPI QXSetup(int32_t handle);
ZUMF32_EXPORT int16_t QXAPI QXClose(int32_t handle);
/* 1 = port ready. */
ZUMF32_EXPORT int16_t QXAPI QXPortSetup(int32_t handle);
/* 1 or 2 = devices answered; 3 = reset again; 4 = failure; negative = error; other = no device. */
ZUMF32_EXPORT int16_t QXAPI QXTouchReset(int32_t handle);
/* Sends a byte, returns the byte sampled on the bus (send 0xFF to read). */
ZUMF32_EXPORT int16_t QXAPI QXTouchByte(int32_t handle, int16_t byte);
/* Sends a bit, returns the bit sampled. */
ZUMF32_EXPORT int16_t QXAPI QXTouchBit(int32_t handle, int16_t bit);
/* One programming pulse; -3 when the driver has none. */
ZUMF32_EXPORT int16_t QXAPI QXProgramPulse(int32_t handle);
ZUMF32_EXPORT int16_t QXAPI QXLine(int32_t handle, int32_t value);
/* (1, 0) reads the speed (0 normal, 1 overdrive); (0, s) sets speed s. -3 when not supported. */
ZUMF32_EXPORT int16_t QXAPI QXSkeinCom(int32_t handle, int16_t operation, int16_t value);
/* (0, 1, 0) starts power delivery (strong pull-up), (0, 0, 0) ends it. -3 when not supported. */
ZUMF32_EXPORT int16_t QXAPI QXSkeinLevel(int32_t handle, int16_t a, int16_t b, int16_t c);
ZUMF32_EXPORT int16_t QXAPI QXGetAdapterSpec(int32_t handle, void *record);

/* ---- Configuration and version ------------------------------------------------------------ */

/* Default port from the registry: 1 when the key exists (outputs filled as far as present),
 * -2 when a pointer is null or the key is missing. */
ZUMF32_EXPORT int16_t QXAPI QXReadDefaultPort(int16_t *port_number, int16_t *port_type);
/* Copies the 38-byte library version text (with its zero) into text; returns 1. */
ZUMF32_EXPORT int16_t QXAPI Get_Version(char *text);

/* ---- State buffer, current device ------------------------------------------------------------ */

/* rom: eight shorts, one RomCode byte each. rom[0] == 0 reads the current device's RomCode into
 * rom; otherwise rom becomes the current device. 1, or -200. */
ZUMF32_EXPORT int16_t QXAPI QXRom(int32_t handle, uint8_t *state, int16_t *rom);

/* ---- Search ------------------------------------------------------------------------------------
 * 1 = a device was found (read it with QXRom); 0 = no (further) device; -1 port not ready;
 * -200 invalid session; -201 no driver or no free port slot (QXFirst/QXNext/...Alarm). */
ZUMF32_EXPORT int16_t QXAPI QXFirst(int32_t handle, uint8_t *state);
ZUMF32_EXPORT int16_t QXAPI QXNext(int32_t handle, uint8_t *state);
ZUMF32_EXPORT int16_t QXAPI QXFirstAlarm(int32_t handle, uint8_t *state);
ZUMF32_EXPORT int16_t QXAPI QXNextAlarm(int32_t handle, uint8_t *state);
ZUMF32_EXPORT int16_t QXAPI QXSearch(int32_t handle, uint8_t *state, int16_t reset_state, int16_t do_reset,
                                     int16_t command);
/* Next QXNext starts at the given family; 0 when family > 255. */
ZUMF32_EXPORT int16_t QXAPI QXFamilySearchSetup(int32_t handle, uint8_t *state, int16_t family);
/* Next QXNext skips the rest of the current family. */
ZUMF32_EXPORT int16_t QXAPI QXSkipFamily(int32_t handle, uint8_t *state);
/* operation 0 restores the search state from record, any other value saves it; 0 when no slot. */
ZUMF32_EXPORT int16_t QXAPI QXSearchState(int32_t handle, uint8_t *state, int16_t operation, uint8_t *record);

/* ---- Selection ------------------------------------------------------------------------------- */
ZUMF32_EXPORT int16_t QXAPI QXAccess(int32_t handle, uint8_t *state);
ZUMF32_EXPORT int16_t QXAPI QXOverAccess(int32_t handle, uint8_t *state);
ZUMF32_EXPORT int16_t QXAPI QXStrongAccess(int32_t handle, uint8_t *state);
ZUMF32_EXPORT int16_t QXAPI QXStrongAlarmAccess(int32_t handle, uint8_t *state);
/* mode 0 off, 1 on; 0 for any other mode. */
ZUMF32_EXPORT int16_t QXAPI QXAutoOverDrive(int32_t handle, uint8_t *state, int16_t mode);

/* ---- CRC and family records -------------------------------------------------------------- */

/* mode 0: CRC8 (0-255), mode 1: CRC16 (0-65535), other: -13. */
ZUMF32_EXPORT int32_t QXAPI QXCRC(int16_t length, uint8_t *buffer, int32_t seed, int16_t mode);
/* Fills a ZUMF_FAMILY_SPEC_SIZE record for the current device: 1, 0 (RomCode unreadable),
 * -2 (family not listed), -200. */
ZUMF32_EXPORT int16_t QXAPI QXGetFamilySpec(int32_t handle, uint8_t *state, uint8_t *record);
/* Raw 6-byte family record; exported on Windows as _GetFamilySpec@12. */
ZUMF32_EXPORT int16_t QXAPI GetFamilySpec(int32_t handle, uint8_t *state, uint8_t *raw);

/* ---- Block transfers: each byte sent is replaced by the byte sampled --------------------------- */
ZUMF32_EXPORT int16_t QXAPI QXBlockIO(int32_t handle, uint8_t *buffer, int16_t length);
ZUMF32_EXPORT int16_t QXAPI QXBlockStream(int32_t handle, uint8_t *buffer, int16_t length);

/* ---- Page transport ---------------------------------------------------------------------------- */
ZUMF32_EXPORT int16_t QXAPI QXReadPacket(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer,
                                         int16_t capacity);
ZUMF32_EXPORT int16_t QXAPI QXExtendedReadPage(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer,
                                               int16_t status_memory);
ZUMF32_EXPORT int16_t QXAPI QXWritePacket(int32_t handle, uint8_t *state, int16_t page, uint8_t *data,
                                          int16_t length);
ZUMF32_EXPORT int16_t QXAPI QXProgramByte(int32_t handle, uint8_t *state, int16_t data, int16_t address,
                                          int16_t status_memory, int16_t *bits_per_pulse, int16_t accept_cleared);
ZUMF32_EXPORT int16_t QXAPI QXProgramBlock(int32_t handle, uint8_t *state, uint8_t *data, int16_t length,
                                           int16_t address, int16_t *bits_per_pulse);

/* ---- File structure ---------------------------------------------------------------------------- */
ZUMF32_EXPORT int16_t QXAPI QXFirstFile(int32_t handle, uint8_t *state, uint8_t *entry);
ZUMF32_EXPORT int16_t QXAPI QXNextFile(int32_t handle, uint8_t *state, uint8_t *entry);
ZUMF32_EXPORT int16_t QXAPI QXChangeDirectory(int32_t handle, uint8_t *state, int16_t operation, uint8_t *path);
ZUMF32_EXPORT int16_t QXAPI QXOpenFile(int32_t handle, uint8_t *state, uint8_t *entry);
ZUMF32_EXPORT int16_t QXAPI QXReadFile(int32_t handle, uint8_t *state, int16_t file_handle, uint8_t *buffer,
                                       int16_t capacity);
ZUMF32_EXPORT int16_t QXAPI QXCloseFile(int32_t handle, uint8_t *state, int16_t file_handle);
ZUMF32_EXPORT int16_t QXAPI QXCreateFile(int32_t handle, uint8_t *state, int16_t *space, uint8_t *entry);
ZUMF32_EXPORT int16_t QXAPI QXWriteFile(int32_t handle, uint8_t *state, int16_t file_handle, uint8_t *data,
                                        int16_t length);
ZUMF32_EXPORT int16_t QXAPI QXDeleteFile(int32_t handle, uint8_t *state, uint8_t *entry);
ZUMF32_EXPORT int16_t QXAPI QXAttribute(int32_t handle, uint8_t *state, int16_t attribute, uint8_t *entry);
ZUMF32_EXPORT int16_t QXAPI QXReNameFile(int32_t handle, uint8_t *state, int16_t file_handle, uint8_t *entry);
ZUMF32_EXPORT int16_t QXAPI QXFormat(int32_t handle, uint8_t *state);
ZUMF32_EXPORT int16_t QXAPI QXDirectoryMR(int32_t handle, uint8_t *state, int16_t operation, uint8_t *name);
ZUMF32_EXPORT int16_t QXAPI QXWriteAddFile(int32_t handle, uint8_t *state, int16_t file_handle, int16_t mode,
                                           int16_t offset, uint8_t *data, int16_t length);
ZUMF32_EXPORT int16_t QXAPI QXTerminateAddFile(int32_t handle, uint8_t *state, uint8_t *entry);
ZUMF32_EXPORT int16_t QXAPI QXCreateProgramJob(int32_t handle, uint8_t *state);
ZUMF32_EXPORT int16_t QXAPI QXDoProgramJob(int32_t handle, uint8_t *state);

#ifdef __cplusplus
}
#endif

#include "zumf32_results.h"

#endif /* ZUMF32_H */
