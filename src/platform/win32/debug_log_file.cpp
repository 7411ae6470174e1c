// SPDX-License-Identifier: MIT
// The debug log's file on Win32: the fixed default, opened for appending and reading.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace zumf::platform {

const char *DefaultDebugLogPath() { return "c:\\skeinlog.txt"; }

std::FILE *OpenDebugLogFile(const char *path, const char **why) {
    errno = 0;
    std::FILE *file = std::fopen(path, "a+");
    *why = file ? nullptr : errno ? std::strerror(errno) : "cannot be opened";
    return file;
}

}  // namespace zumf::platform
