// SPDX-License-Identifier: MIT
// Module loading for the Windows build of the tests, in the shape the tests use on POSIX:
// LoadLibraryA, GetProcAddress and FreeLibrary behind dlopen, dlsym and dlclose.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdio.h>

#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_NOLOAD 0x4

typedef struct {
    const char *dli_fname;  // file of the module holding the address
    void *dli_fbase;
    const char *dli_sname;  // not known here: always null
    void *dli_saddr;
} Dl_info;

static inline char *ZumfTestDlErrorText(void) {
    static char text[64];
    return text;
}

static inline void *dlopen(const char *path, int flags) {
    HMODULE module = NULL;
    if (flags & RTLD_NOLOAD) {
        // Takes a reference as dlopen does, so the caller's dlclose balances it.
        if (!GetModuleHandleExA(0, path, &module)) module = NULL;
    } else {
        module = LoadLibraryA(path);
    }
    if (!module) snprintf(ZumfTestDlErrorText(), 64, "%s: error %lu", "LoadLibrary", GetLastError());
    return (void *)module;
}

static inline void *dlsym(void *module, const char *name) {
    return (void *)GetProcAddress((HMODULE)module, name);
}

static inline int dlclose(void *module) { return FreeLibrary((HMODULE)module) ? 0 : -1; }

static inline char *dlerror(void) { return ZumfTestDlErrorText(); }

// The file name of the module that holds address: the name the module was loaded from.
static inline int dladdr(const void *address, Dl_info *info) {
    static char file[MAX_PATH];
    HMODULE module = NULL;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)address, &module))
        return 0;
    if (!GetModuleFileNameA(module, file, MAX_PATH)) return 0;
    info->dli_fname = file;
    info->dli_fbase = (void *)module;
    info->dli_sname = NULL;
    info->dli_saddr = NULL;
    return 1;
}
