/* SPDX-License-Identifier: MIT */
/* Starts a session on a port driver loaded directly from the given library, in a process of its
 * own, and prints the handle: "driver_session_probe LIBRARY PORT_NUMBER PORT_TYPE". A positive
 * handle is ended again before the probe exits. Exit 2: the library or its entries are missing. */
#include <stdio.h>
#include <stdlib.h>

#include "zumf32.h"

#ifdef _WIN32
#include <windows.h>
#define OpenDriver(path) ((void *)LoadLibraryA(path))
#define DriverEntry(module, name) ((void *)GetProcAddress((HMODULE)(module), name))
#else
#include <dlfcn.h>
#define OpenDriver(path) dlopen(path, RTLD_NOW)
#define DriverEntry(module, name) dlsym(module, name)
#endif

typedef int32_t(QXAPI *StartFn)(int16_t, int16_t, int32_t *);
typedef int16_t(QXAPI *EndFn)(int32_t);

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: driver_session_probe LIBRARY PORT_NUMBER PORT_TYPE\n");
        return 2;
    }
    void *driver = OpenDriver(argv[1]);
    if (!driver) return 2;
    StartFn start = (StartFn)DriverEntry(driver, "QXExtendedStartSession");
    EndFn end = (EndFn)DriverEntry(driver, "QXEndSession");
    if (!start || !end) return 2;
    int32_t handle = start((int16_t)atoi(argv[2]), (int16_t)atoi(argv[3]), NULL);
    printf("%ld\n", (long)handle);
    if (handle > 0) end(handle);
    return 0;
}
