/* SPDX-License-Identifier: MIT */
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
 *   1. QXReadDefaultPort: the configured port number and type.
 *   2. QXExtendedStartSession: a session handle; the port type's driver is loaded on first use.
 *   3. QXFirst/QXNext (QXFirstAlarm/QXNextAlarm, QXFamilySearchSetup) walk the bus, each step
 *      leaving the device found as the current one (read it with QXRom); or QXRom selects a
 *      known device directly. Devices are never named in later calls: every memory and file
 *      operation works on the current device of the state buffer's port slot.
 *   4. Operations on it: QXReadPacket/QXWritePacket, QXExtendedReadPage, the file functions
 *      (QXOpenFile, QXReadFile, QXCreateFile, QXWriteFile, ...). EPROM devices are written inside
 *      a program job: QXCreateProgramJob, the file operations, QXDoProgramJob.
 *   5. QXEndSession.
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
/* Where a port's slot lies in it (see QXDoProgramJob for the one byte a caller may set). */
#define ZUMF_STATE_PORT_DIRECTORY 3
#define ZUMF_STATE_PORT_SLOTS 35
#define ZUMF_PORT_SLOT_SIZE 154
#define ZUMF_PORT_SLOT_STOP_PROGRAM_JOB 151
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

/* DirectoryPath record (QXChangeDirectory): count, reference, then 4-byte names. Any number of
 * names may follow (up to 255; "." and ".." among them); the directory reached may lie at most
 * ZUMF_DIRECTORY_MAX_DEPTH levels below the root. ZUMF_DIRECTORY_PATH_SIZE holds the deepest
 * current path as operation 1 returns it. */
#define ZUMF_DIRECTORY_MAX_DEPTH 10
#define ZUMF_DIRECTORY_PATH_SIZE (2 + 4 * ZUMF_DIRECTORY_MAX_DEPTH)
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

/* ---- Sessions and low-level bus calls -------------------------------------------------------
 * A session belongs to the port driver: the library keeps no list of sessions and checks every
 * handle with the driver's QXValidSession. Bits 4-7 of a handle are its port type, bits 0-3 its
 * port number; the other bits, and what 0 means, are the driver's (the simulated bus answers 0
 * when another session holds the port). The plain forwarders below return the driver's result,
 * or -201 (ZUMF_NO_DRIVER) when the port type has no loaded driver or the driver lacks the entry;
 * QXProgramPulse, QXLine, QXSkeinCom, QXSkeinLevel and QXBlockStream return -3 in that case.
 */

/* Starts a session. v: port number in bits 0-3, port type in bits 4-7. Loads the type's driver
 * on first use and sets the bus to normal speed.
 * Returns the driver's session handle; -1 when the driver cannot be loaded or lacks an entry. */
ZUMF32_EXPORT int32_t QXAPI QXStartSession(int16_t v);
/* Starts a session on port_number of port_type (its low 4 bits), loading the type's driver on
 * first use. options: null, or a 32-bit options word; unless its bit 2 (value 4) is set the bus
 * is set to normal speed.
 * Returns the driver's session handle (> 0); 0 when the driver refuses (port busy); -201 when no
 * driver can be loaded for the type. */
ZUMF32_EXPORT int32_t QXAPI QXExtendedStartSession(int16_t port_number, int16_t port_type, int32_t *options);
/* Ends the session. The driver's result; -201. */
ZUMF32_EXPORT int16_t QXAPI QXEndSession(int32_t handle);
/* 1 = the handle is a valid session; anything else is not (-201: no driver). */
ZUMF32_EXPORT int16_t QXAPI QXValidSession(int32_t handle);
/* Copies the version text of the port type's driver into text, loading the driver if needed;
 * the interface sets no length (256 bytes is ample for the shipped drivers). The driver's result;
 * -201 when no driver. */
ZUMF32_EXPORT int16_t QXAPI QXGetTypeVersion(int16_t port_type, char *text);
/* Driver's port setup and close. The driver's result; -201. */
ZUMF32_EXPORT int16_t QXAPI QXSetup(int32_t handle);
ZUMF32_EXPORT int16_t QXAPI QXClose(int32_t handle);
/* 1 = port ready; other values: not ready; -201. */
ZUMF32_EXPORT int16_t QXAPI QXPortSetup(int32_t handle);
/* Bus reset. 1 or 2 = devices answered; 3 = reset again; 4 = failure; negative = error; other
 * values = no device; -201. */
ZUMF32_EXPORT int16_t QXAPI QXTouchReset(int32_t handle);
/* Sends a byte (low 8 bits), returns the byte sampled on the bus (send 0xFF to read); -201. */
ZUMF32_EXPORT int16_t QXAPI QXTouchByte(int32_t handle, int16_t byte);
/* Sends a bit (0 or 1), returns the bit sampled; -201. */
ZUMF32_EXPORT int16_t QXAPI QXTouchBit(int32_t handle, int16_t bit);
/* One EPROM programming pulse. The driver's result; -3 when the driver has none. */
ZUMF32_EXPORT int16_t QXAPI QXProgramPulse(int32_t handle);
/* Driver-defined line control; value is passed through. The driver's result; -3. */
ZUMF32_EXPORT int16_t QXAPI QXLine(int32_t handle, int32_t value);
/* Bus speed: (1, 0) reads it (0 normal, 1 overdrive); (0, s) sets speed s. -3 when not supported. */
ZUMF32_EXPORT int16_t QXAPI QXSkeinCom(int32_t handle, int16_t operation, int16_t value);
/* Power delivery: (0, 1, 0) starts the strong pull-up, (0, 0, 0) ends it. -3 when not supported. */
ZUMF32_EXPORT int16_t QXAPI QXSkeinLevel(int32_t handle, int16_t a, int16_t b, int16_t c);
/* The driver's description of its adapter into record (layout the driver's). Driver's result; -201. */
ZUMF32_EXPORT int16_t QXAPI QXGetAdapterSpec(int32_t handle, void *record);

/* ---- Configuration and version ------------------------------------------------------------ */

/* Default port from the registry ("DefaultPortNum", "DefaultPortType", decimal text; not range
 * checked). Both outputs are set to 0 first, then filled as far as the values are present.
 * Returns 1 when the key exists; -2 when a pointer is null or the key is missing. */
ZUMF32_EXPORT int16_t QXAPI QXReadDefaultPort(int16_t *port_number, int16_t *port_type);
/* Copies the library version text, ZUMF_VERSION_TEXT_SIZE bytes with its terminating zero, into
 * text. Returns 1. */
ZUMF32_EXPORT int16_t QXAPI Get_Version(char *text);

/* ---- State buffer, current device ------------------------------------------------------------
 * Every call that takes a state buffer works on the port slot of the handle's port; the current
 * device of that slot is the one every memory and file operation addresses. */

/* rom: eight shorts, one RomCode byte each, family code first. rom[0] == 0 reads the current
 * device's RomCode into rom (so a family code of 0 cannot be selected); otherwise rom becomes the
 * current device, without bus traffic, and a program job for another device is abandoned.
 * Returns 1; -200 when the session is not valid or the buffer has no free port slot. */
ZUMF32_EXPORT int16_t QXAPI QXRom(int32_t handle, uint8_t *state, int16_t *rom);

/* ---- Search ------------------------------------------------------------------------------------
 * Each step leaves the device found as the current device; read it with QXRom.
 * Results: 1 = a device was found; 0 = no (further) device: empty bus, the last device was
 * returned by the step before, a CRC error or family code 0 (the search then starts over);
 * -1 = port not ready; -200 = session not valid or no port slot; -201 = no driver, or (QXFirst,
 * QXNext, QXFirstAlarm, QXNextAlarm) no free port slot in the state buffer. */

/* All devices: QXFirst starts over, QXNext continues. */
ZUMF32_EXPORT int16_t QXAPI QXFirst(int32_t handle, uint8_t *state);
ZUMF32_EXPORT int16_t QXAPI QXNext(int32_t handle, uint8_t *state);
/* Only devices in an alarm state. */
ZUMF32_EXPORT int16_t QXAPI QXFirstAlarm(int32_t handle, uint8_t *state);
ZUMF32_EXPORT int16_t QXAPI QXNextAlarm(int32_t handle, uint8_t *state);
/* One search step with the caller's command byte (0xF0 all devices, 0xEC alarm); reset_state
 * != 0 starts over, do_reset == 0 sends the command without a bus reset. Results as above. */
ZUMF32_EXPORT int16_t QXAPI QXSearch(int32_t handle, uint8_t *state, int16_t reset_state, int16_t do_reset,
                                     int16_t command);
/* The next QXNext starts at the given family; it may find a later family, which the caller
 * checks. 1; 0 when family > 255; -1; -200. */
ZUMF32_EXPORT int16_t QXAPI QXFamilySearchSetup(int32_t handle, uint8_t *state, int16_t family);
/* The next QXNext skips the rest of the current device's family. 1; -1; -200. */
ZUMF32_EXPORT int16_t QXAPI QXSkipFamily(int32_t handle, uint8_t *state);
/* operation 0 restores the search position from record (ZUMF_SEARCH_STATE_SIZE bytes, offsets
 * ZUMF_SEARCH_STATE_*), any other value saves it there. No session check, no bus traffic.
 * 1; 0 when the buffer has no port slot. */
ZUMF32_EXPORT int16_t QXAPI QXSearchState(int32_t handle, uint8_t *state, int16_t operation, uint8_t *record);

/* ---- Selection ---------------------------------------------------------------------------------
 * Select the current device on the bus, so that the next bytes sent reach it alone. */

/* Match by RomCode (with automatic overdrive on, at overdrive speed where the device can).
 * 1 selected; 0 not selected (no answer, wrong echo); -1; -200. */
ZUMF32_EXPORT int16_t QXAPI QXAccess(int32_t handle, uint8_t *state);
/* Match at overdrive speed. 1 selected at overdrive; 0 not (the bus goes back to normal speed);
 * -9 RomCode unavailable; -17 block transfer short; -1; -200. */
ZUMF32_EXPORT int16_t QXAPI QXOverAccess(int32_t handle, uint8_t *state);
/* Selection that also proves the device is present, by searching for its RomCode (all devices,
 * or the alarm search). 1 selected; 0 not present; -9; -1; -200. */
ZUMF32_EXPORT int16_t QXAPI QXStrongAccess(int32_t handle, uint8_t *state);
ZUMF32_EXPORT int16_t QXAPI QXStrongAlarmAccess(int32_t handle, uint8_t *state);
/* Automatic overdrive for this port: mode 0 off, 1 on. 1 set; 0 any other mode; -1; -200. */
ZUMF32_EXPORT int16_t QXAPI QXAutoOverDrive(int32_t handle, uint8_t *state, int16_t mode);

/* ---- CRC and family records -------------------------------------------------------------- */

/* CRC over length bytes of buffer, no session needed. mode 0: CRC8 (0-255) seeded with the low
 * 8 bits of seed; mode 1: CRC16 (0-65535) seeded with its low 16 bits; other modes: -13. */
ZUMF32_EXPORT int32_t QXAPI QXCRC(int16_t length, uint8_t *buffer, int32_t seed, int16_t mode);
/* Fills a ZUMF_FAMILY_SPEC_SIZE record (offsets ZUMF_FAMILY_SPEC_*) for the current device's
 * family, without bus traffic. 1; 0 RomCode unreadable; -2 family not listed; -200. */
ZUMF32_EXPORT int16_t QXAPI QXGetFamilySpec(int32_t handle, uint8_t *state, uint8_t *record);
/* Raw ZUMF_FAMILY_RAW_SIZE-byte family record (offsets ZUMF_FAMILY_RAW_*; byte 0 is not written);
 * exported on Windows as _GetFamilySpec@12. Same results as QXGetFamilySpec. */
ZUMF32_EXPORT int16_t QXAPI GetFamilySpec(int32_t handle, uint8_t *state, uint8_t *raw);

/* ---- Block transfers: each byte sent is replaced by the byte sampled --------------------------- */

/* Bus reset, then the block. length (at most 1024) on success; -8 longer; -7 no device answered
 * the reset; -1 reset failure or port not ready; a negative reset result as is; -200; -201. */
ZUMF32_EXPORT int16_t QXAPI QXBlockIO(int32_t handle, uint8_t *buffer, int16_t length);
/* The block without a reset. length on success; -8 longer than 1024; -1; -200; -3 no driver. */
ZUMF32_EXPORT int16_t QXAPI QXBlockStream(int32_t handle, uint8_t *buffer, int16_t length);

/* ---- Page transport ------------------------------------------------------------------------------
 * On the current device. Pages are 32 bytes (8 on the A-D converter); a page packet is a length
 * byte, the data and a CRC16, and may run over several pages. Codes are the transport layer's
 * (ZUMF_TP_*): -200; -1 port not ready; -9 operation not served for the device (family not
 * listed, wrong memory type, EPROM write without a program job); -4 page or address out of range,
 * selection failed, packet CRC or read-back wrong; -7 a device CRC or echo wrong; a negative
 * block transfer result as is; -201. */

/* Reads the packet starting on page into buffer (capacity bytes). Consecutive pages are read on
 * without a new command. Returns the data length (0-508); -5 longer than capacity; -10 page
 * redirected on an EPROM: buffer[0] holds the page to read instead. */
ZUMF32_EXPORT int16_t QXAPI QXReadPacket(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer,
                                         int16_t capacity);
/* Reads a raw page with the device's own CRC checked: status_memory 0 data page, 1 status page
 * (EPROM types). buffer holds at least 40 bytes. Returns the bytes read: 32 (EPROM and
 * temperature recorder data pages; on EPROM types buffer[32] = 0 when the page is not redirected,
 * else the one's complement of its redirection byte), 40 (counter and SHA devices: the page and
 * the 8 bytes that follow it), 8 (A-D converter pages, status pages). */
ZUMF32_EXPORT int16_t QXAPI QXExtendedReadPage(int32_t handle, uint8_t *state, int16_t page, uint8_t *buffer,
                                               int16_t status_memory);
/* Writes data (length bytes) as one packet starting on page, through the device's scratchpad
 * with read-back and copy. Returns length; -6 the packet would run past the last page. EPROM
 * devices take it only inside a program job for them. */
ZUMF32_EXPORT int16_t QXAPI QXWritePacket(int32_t handle, uint8_t *state, int16_t page, uint8_t *data,
                                          int16_t length);
/* Programs one EPROM byte (memory types 2-4) at address of data memory (status_memory 0) or
 * status memory (1). *bits_per_pulse: 8, 4 or 2 bits programmed per pulse (other values count as
 * 2); on return the width the device took. accept_cleared != 0 tolerates bits already 0 where
 * data has a 1 (the byte takes the AND); without it the byte is read first and -11 comes back,
 * with nothing programmed, when a bit data needs as 1 is already 0. Returns 1; -6 address beyond
 * the data memory; -11 as above; -4 too many passes or read-back differs; -3 the driver has no programming pulse. */
ZUMF32_EXPORT int16_t QXAPI QXProgramByte(int32_t handle, uint8_t *state, int16_t data, int16_t address,
                                          int16_t status_memory, int16_t *bits_per_pulse, int16_t accept_cleared);
/* Programs length bytes (at most 4095) of EPROM data memory from address. The bytes are read
 * first: -11, with nothing programmed, when one of them cannot take its value. Returns length; -8
 * longer; -6 past the end; other codes as QXProgramByte. Bytes before a failure stay programmed. */
ZUMF32_EXPORT int16_t QXAPI QXProgramBlock(int32_t handle, uint8_t *state, uint8_t *data, int16_t length,
                                           int16_t address, int16_t *bits_per_pulse);

/* ---- File structure ------------------------------------------------------------------------------
 * Files and directories on the current device, in its current directory (the root after another
 * device was selected). Files are NAME.EXT: 4 name bytes (padded with spaces, upper-cased by the
 * library) and an extension 0-127 (100 add file, 101 counter file, 102 SHA file, 127 directory),
 * passed in a FileEntry record (ZUMF_FILE_ENTRY_SIZE bytes, offsets ZUMF_FILE_ENTRY_*); a name
 * whose first byte is 0 is a bad name (-14). Up to four
 * file handles (0-3) per port are open at a time. EPROM devices are written only inside a program
 * job. Codes are the file layer's (ZUMF_FS_*); every function may also return -200 (session not
 * valid), the device check's -17 (port not ready), -2 (device not usable this way) and -21 (EPROM
 * write without a pending program job), and -3 for a damaged file structure. */

/* Lists the current directory: QXFirstFile once, then QXNextFile until it returns 0. entry gets
 * name, extension, start page, number of pages and attribute; in a subdirectory the listing
 * begins with "." and "..". QXFirstFile: 204 (ZUMF_FILE_ENTRY_RETURNED) an entry, 0 directory
 * empty. QXNextFile: 1 an entry, 0 end of the directory, 204 when it had to start the listing. */
ZUMF32_EXPORT int16_t QXAPI QXFirstFile(int32_t handle, uint8_t *state, uint8_t *entry);
ZUMF32_EXPORT int16_t QXAPI QXNextFile(int32_t handle, uint8_t *state, uint8_t *entry);
/* operation 0 changes the directory along path; 1 reads the current one into path. path is a
 * DirectoryPath record (ZUMF_DIRECTORY_PATH_SIZE bytes): the number of names, the reference
 * ('\\' from the root, '.' from the current directory), then 4-byte names (".." and "." padded
 * with spaces go up and stay), any number of them. 1; -18 no such directory, above the root,
 * deeper than ZUMF_DIRECTORY_MAX_DEPTH levels, or another operation; -14 a name whose first byte
 * is 0; a failed change leaves the current directory as it was. */
ZUMF32_EXPORT int16_t QXAPI QXChangeDirectory(int32_t handle, uint8_t *state, int16_t operation, uint8_t *path);
/* Opens the file named by entry (name upper-cased in place) for reading. Returns a file handle
 * 0-3; -14 bad name or extension above 102; -2 extension 100-102 on a device without such files;
 * -5 all handles in use; -6 no such file. */
ZUMF32_EXPORT int16_t QXAPI QXOpenFile(int32_t handle, uint8_t *state, uint8_t *entry);
/* Reads the whole file open on file_handle into buffer (capacity bytes). Returns the file's
 * length; for extensions 101 and 102 the 8 bytes the device keeps after the page follow the data
 * (not counted: capacity must hold them). -16 handle outside 0-3; -8 handle not open; -9 handle
 * created for writing; -4 the file does not fit; -1, -17 page reads failed. */
ZUMF32_EXPORT int16_t QXAPI QXReadFile(int32_t handle, uint8_t *state, int16_t file_handle, uint8_t *buffer,
                                       int16_t capacity);
/* Releases a file handle (opened, or created and not written). 1; -16 outside 0-3 or not in use. */
ZUMF32_EXPORT int16_t QXAPI QXCloseFile(int32_t handle, uint8_t *state, int16_t file_handle);
/* Reserves a file handle for a new file named by entry (extension 0-102) in the current
 * directory; nothing is written yet. *space receives how many bytes QXWriteFile may write.
 * Returns the file handle 0-3; -14 bad name; -2 extension on the wrong device; -5 no handle; -7
 * the name exists or is open; -10 no room for a counter or SHA file. */
ZUMF32_EXPORT int16_t QXAPI QXCreateFile(int32_t handle, uint8_t *state, int16_t *space, uint8_t *entry);
/* Writes the whole file (length bytes) for a handle from QXCreateFile, adds its directory entry
 * and closes the handle; a file cannot be extended later. Returns length; -8 handle not in use;
 * -12 handle opened for reading; -13 an add file; -10 not enough free pages; -11 a page write
 * kept failing; -16 handle outside 0-3. */
ZUMF32_EXPORT int16_t QXAPI QXWriteFile(int32_t handle, uint8_t *state, int16_t file_handle, uint8_t *data,
                                        int16_t length);
/* Replaces the contents of the existing file named by entry (extension 0-99) in the current
 * directory with length bytes, in one step: the new contents go to free pages first, one page
 * write then switches the directory entry to them, and the old pages are freed after that. Cut off
 * at any moment, the device holds the old file or the new one, at worst with pages marked used
 * that nothing names. The free pages must hold the new contents while the old ones are still
 * there. Handles open on the file are closed. On EPROM devices inside a program job. Returns
 * length; -6 no such file; -15 read-only; -14 bad name; -13 an add, counter or SHA file, or a bad
 * length; -10 not enough free pages; -11 a page write kept failing. */
ZUMF32_EXPORT int16_t QXAPI QXReplaceFile(int32_t handle, uint8_t *state, uint8_t *entry, uint8_t *data,
                                          int16_t length);
/* Deletes the file named by entry, frees its pages and closes every handle open on it
 * (directories: QXDirectoryMR). 1; -6 no
 * such file; -15 read-only; -14 bad name or a directory; -2 add file on a non-EPROM device. */
ZUMF32_EXPORT int16_t QXAPI QXDeleteFile(int32_t handle, uint8_t *state, uint8_t *entry);
/* Sets the attribute of the entry named: 0 none, 1 read-only (files), 2 hidden (directories,
 * extension 127). 1; -6 not found; -13 value not allowed for the kind of entry; -14 bad name. */
ZUMF32_EXPORT int16_t QXAPI QXAttribute(int32_t handle, uint8_t *state, int16_t attribute, uint8_t *entry);
/* Renames the file open on file_handle (from QXOpenFile) to the name and extension in entry and
 * closes the handle; other handles open on the file take the new name. The file is looked up again
 * by the handle's name in the current directory. 1; -16 handle outside 0-3; -8 not in use; -6 not
 * opened for reading, or the file is no longer in the current directory; -7 the new name exists;
 * -14 bad name or extension. */
ZUMF32_EXPORT int16_t QXAPI QXReNameFile(int32_t handle, uint8_t *state, int16_t file_handle, uint8_t *entry);
/* Gives the device an empty root directory and a fresh page bitmap; the root becomes the current
 * directory. On EPROM devices inside a program job. 1; -11 a page write kept failing. */
ZUMF32_EXPORT int16_t QXAPI QXFormat(int32_t handle, uint8_t *state);
/* operation 0 makes, 1 removes the directory name (4 bytes, upper-cased in place) in the current
 * directory. 1; -14 bad name; -20 already 10 levels deep; -7 exists; -6 not found; -19 not empty;
 * -13 another operation; -17 port not ready. */
ZUMF32_EXPORT int16_t QXAPI QXDirectoryMR(int32_t handle, uint8_t *state, int16_t operation, uint8_t *name);
/* Writes into an add file (extension 100, EPROM devices, inside a program job), on a handle from
 * QXCreateFile (a new add file; its entry is made by the first write) or QXOpenFile. mode 1
 * appends after the current end; mode 0 writes at the data offset, where the new bytes combine
 * with the old ones by AND. The handle stays open. Returns length; -16 handle outside 0-3; -8
 * not in use; -13 not an add file; -24 already terminated; -10 no free pages. */
ZUMF32_EXPORT int16_t QXAPI QXWriteAddFile(int32_t handle, uint8_t *state, int16_t file_handle, int16_t mode,
                                           int16_t offset, uint8_t *data, int16_t length);
/* Ends the add file named by entry: every page becomes a complete packet and its entry records
 * the page count; it then reads like any file. Inside a program job; closes a handle open on it.
 * 1; -14 bad name or not extension 100; -6 not found; -24 already terminated. */
ZUMF32_EXPORT int16_t QXAPI QXTerminateAddFile(int32_t handle, uint8_t *state, uint8_t *entry);
/* Starts a program job for the current device (an EPROM: memory types 2-4) in the state buffer,
 * discarding a pending one. File operations on that device then collect their writes in the job.
 * 1; -2 not an EPROM device; -9 family record or RomCode unavailable; -17 port not ready; -13 no
 * job area; a bitmap read failure as is. */
ZUMF32_EXPORT int16_t QXAPI QXCreateProgramJob(int32_t handle, uint8_t *state);
/* Programs the pending job in one pass, moving pages that cannot be rewritten in place through
 * redirection. Searches the bus on the way (the search position moves) and selects the job's
 * device again. 1 all programmed (the job ends); -21 no job pending for the device; -10 not
 * enough free pages; -22 a page can neither be programmed nor moved; -1 CRC or echo error while
 * programming; -13 another programming failure; -9 the job's device cannot be selected. After a
 * failure the job stays pending with what is still to program.
 * Stopping a running job (from a signal handler, say): set byte ZUMF_PORT_SLOT_STOP_PROGRAM_JOB of
 * the port's slot to 1. The job then finishes the page it is programming and returns -21 before
 * the next one, the job still pending, and clears the byte (it is 0 in a new buffer); once the
 * pages are programmed, the redirections that make them visible are always completed. The port's slot is slot i where directory pair i (bytes
 * ZUMF_STATE_PORT_DIRECTORY + 2 i, + 1) holds the port type and number; it starts at byte
 * ZUMF_STATE_PORT_SLOTS + ZUMF_PORT_SLOT_SIZE i. */
ZUMF32_EXPORT int16_t QXAPI QXDoProgramJob(int32_t handle, uint8_t *state);

#ifdef __cplusplus
}
#endif

#include "zumf32_results.h"

#endif /* ZUMF32_H */
