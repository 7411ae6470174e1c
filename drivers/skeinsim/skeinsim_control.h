// SPDX-License-Identifier: MIT
/*
 * skeinsim_control.h - the simulated bus's own interface for tests, benchmarks and tools.
 *
 * These functions are exported by the skeinsim driver libraries beside the port driver entries.
 * A test reaches them by opening the same driver library the ZUMF32 loader opened (same path):
 * the process then shares one simulator instance and one trace.
 */
#ifndef SKEINSIM_CONTROL_H
#define SKEINSIM_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum SkeinSimEventKind {
    SKEINSIM_EVENT_RESET = 1,       /* read: 1 presence, 0 none */
    SKEINSIM_EVENT_BIT = 2,         /* one bit slot: written, read */
    SKEINSIM_EVENT_BYTE = 3,        /* eight bit slots: written, read */
    SKEINSIM_EVENT_PULLUP = 4,      /* strong pull-up; duration_ns is how long it was on */
    SKEINSIM_EVENT_PULSE = 5,       /* programming pulse */
    SKEINSIM_EVENT_SPEED = 6        /* speed set: written = new speed (0 normal, 1 overdrive) */
};

enum SkeinSimVia {
    SKEINSIM_VIA_TOUCH = 0,         /* QXTouchReset / QXTouchByte / QXTouchBit / level / pulse / com */
    SKEINSIM_VIA_BLOCK = 1          /* the driver's own QXBlockStream or QXBlockIO */
};

typedef struct SkeinSimEvent {
    uint8_t kind;        /* SkeinSimEventKind */
    uint8_t speed;       /* bus speed when the event happened: 0 normal, 1 overdrive */
    uint8_t via;         /* SkeinSimVia */
    uint8_t port;        /* port number of the session */
    uint32_t block;      /* sequence number of the driver call that produced the event */
    uint32_t written;    /* byte or bit the master sent */
    uint32_t read;       /* byte or bit sampled on the line */
    uint64_t duration_ns;/* modelled bus time of the event */
} SkeinSimEvent;

/*
 * Record filled by the driver's QXGetAdapterSpec (the caller provides SKEINSIM_ADAPTER_SPEC_SIZE
 * bytes); 1 on success, -200 for an invalid session.
 */
#define SKEINSIM_ADAPTER_VERSION 0x0100
#define SKEINSIM_ADAPTER_SPEC_SIZE 12
typedef struct SkeinSimAdapterSpec {
    uint16_t version;      /* SKEINSIM_ADAPTER_VERSION */
    uint8_t port_number;
    uint8_t port_type;
    uint8_t speed;         /* 0 normal, 1 overdrive */
    uint8_t pullup;        /* 1 while the strong pull-up is on */
    uint8_t native_blocks; /* 1 in the build with its own QXBlockIO and QXBlockStream */
    uint8_t save_error;    /* errno of a failed bus-file save in this session (255 for larger
                              values), 0 when every save succeeded; from then on the bus is empty */
    uint32_t devices;      /* devices on the bus */
} SkeinSimAdapterSpec;

/* Number of events held (the newest 2^20 events are kept; bus time counts all since the clear). */
int32_t SkeinSimTraceCount(void);
/* Copies event index (0-based) into out; 1 on success, 0 when index is out of range. */
int32_t SkeinSimTraceGet(int32_t index, SkeinSimEvent *out);
/* Forgets all events and sets the bus time to 0. */
void SkeinSimTraceClear(void);
/* Modelled bus time in nanoseconds since the last clear. */
uint64_t SkeinSimBusTimeNs(void);

#ifdef __cplusplus
}
#endif

#endif /* SKEINSIM_CONTROL_H */
