/* SPDX-License-Identifier: MIT */
/*
 * skeinnet_control.h - the network port driver's adapter record (QXGetAdapterSpec).
 */
#ifndef SKEINNET_CONTROL_H
#define SKEINNET_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Record filled by QXGetAdapterSpec: 1 on success, -200 for an invalid session, -2 for null. */
#define SKEINNET_ADAPTER_VERSION 0x0100
#define SKEINNET_URL_TEXT_SIZE 240
typedef struct SkeinNetAdapterSpec {
    uint16_t version;   /* SKEINNET_ADAPTER_VERSION */
    uint8_t port_number;
    uint8_t port_type;
    uint32_t timeout_ms; /* how long a call waits for the server */
    uint32_t round_trips; /* requests this session has sent (its start included) */
    char url[SKEINNET_URL_TEXT_SIZE]; /* the PortN value: server and its port, zero-terminated */
} SkeinNetAdapterSpec;

#ifdef __cplusplus
}
#endif

#endif /* SKEINNET_CONTROL_H */
