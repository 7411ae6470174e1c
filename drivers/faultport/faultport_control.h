// SPDX-License-Identifier: MIT
/*
 * faultport_control.h - control interface of the fault-injecting port driver (libfaultport).
 *
 * Exported by the driver library beside its port driver entries. A test reaches it by opening the
 * same path the registry names for the port type, so it shares the one instance the ZUMF32 loader
 * opened. The configuration format is described in drivers/faultport/README.md.
 */
#ifndef FAULTPORT_CONTROL_H
#define FAULTPORT_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Replaces the whole configuration with the JSON text and zeroes every counter, random generator
 * and the power-lost state. 1 on success; 0 for a malformed configuration (the reason goes to
 * stderr and the previous configuration stays in force).
 */
int32_t FaultPortConfigure(const char *json);

/*
 * Counter since the last configuration: the name of an entry ("QXTouchByte", "QXTouchReset", ...)
 * counts its calls; "writes" the write steps completed and forwarded; "injected" the calls answered
 * by a fault rule; "flipped_bits" the bits flipped in read results; "power_lost" is 0 or 1.
 * -1 for an unknown name.
 */
int64_t FaultPortCount(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* FAULTPORT_CONTROL_H */
