// SPDX-License-Identifier: MIT
/*
 * skeinserial_control.h - the serial-line driver's own interface beside its port driver entries:
 * the adapter record of QXGetAdapterSpec and traffic counters for tests and benchmarks.
 *
 * A program reaches the counters by opening the same driver library the ZUMF32 loader opened
 * (same path), so both share one driver instance.
 */
#ifndef SKEINSERIAL_CONTROL_H
#define SKEINSERIAL_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Record filled by QXGetAdapterSpec: 1 on success, -200 for an invalid session, -2 for null. */
#define SKEINSERIAL_ADAPTER_VERSION 0x0100
#define SKEINSERIAL_LINE_TEXT_SIZE 116
typedef struct SkeinSerialAdapterSpec {
    uint16_t version;      /* SKEINSERIAL_ADAPTER_VERSION */
    uint8_t port_number;
    uint8_t port_type;
    uint8_t speed;         /* always 0: normal speed only */
    uint8_t low_latency;   /* 1 when the port's driver granted the low-latency request */
    uint8_t reserved[2];
    char line[SKEINSERIAL_LINE_TEXT_SIZE]; /* device file or COM port, zero-terminated */
} SkeinSerialAdapterSpec;

/* Traffic on one port number since the last clear (or the start of the process). */
typedef struct SkeinSerialTraffic {
    uint64_t round_trips;  /* writes whose echoes were awaited before anything else was sent */
    uint64_t line_bytes;   /* bytes sent on the serial line (each one reset or one bit slot) */
    uint64_t resets;
    uint64_t slots;
} SkeinSerialTraffic;

/* 1 and the counters of port_number (0-15), 0 for another number or a null pointer. */
int32_t SkeinSerialTrafficGet(int32_t port_number, SkeinSerialTraffic *out);
void SkeinSerialTrafficClear(void);

#ifdef __cplusplus
}
#endif

#endif /* SKEINSERIAL_CONTROL_H */
