// SPDX-License-Identifier: MIT
// The few POSIX calls the tests use beside the C runtime, for the Windows build of the tests
// (forced into every test source there): environment changes and temporary folders.
#pragma once

#ifdef _WIN32

#include <direct.h>
#include <stdlib.h>
#include <string.h>

static inline int setenv(const char *name, const char *value, int overwrite) {
    if (!overwrite && getenv(name)) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable from the C runtime's and the process's environment.
static inline int unsetenv(const char *name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// Replaces the trailing XXXXXX of the template and creates the folder; null on failure.
static inline char *mkdtemp(char *path_template) {
    const size_t length = strlen(path_template);
    if (length < 6 || strcmp(path_template + length - 6, "XXXXXX") != 0) return NULL;
    for (int attempt = 0; attempt < 100; ++attempt) {
        memcpy(path_template + length - 6, "XXXXXX", 6);
        if (_mktemp_s(path_template, length + 1) != 0) return NULL;
        if (_mkdir(path_template) == 0) return path_template;
    }
    return NULL;
}

#endif  // _WIN32
