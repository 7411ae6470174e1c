// SPDX-License-Identifier: MIT
// The debug log's file on POSIX: the default under the user's runtime folder, and an open that
// never writes into another user's file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace zumf::platform {

namespace {

constexpr char kLogName[] = "skeinlog.txt";
// Where a user has no runtime folder (XDG_RUNTIME_DIR unset, as for services and root shells).
constexpr char kSharedDefault[] = "/tmp/skeinlog.txt";
constexpr size_t kPathSize = 256;
constexpr mode_t kLogMode = 0600;

char g_default_path[kPathSize];

}  // namespace

const char *DefaultDebugLogPath() {
    // The runtime folder is the user's own (mode 0700): no other user can plant a name there.
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' &&
        std::snprintf(g_default_path, sizeof g_default_path, "%s/%s", runtime, kLogName) <
            static_cast<int>(sizeof g_default_path))
        return g_default_path;
    return kSharedDefault;
}

std::FILE *OpenDebugLogFile(const char *path, const char **why) {
    *why = nullptr;
    const int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogMode);
    if (fd < 0) {
        *why = errno == ELOOP ? "a symbolic link (not followed)" : std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0)
        *why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *why = "not a regular file";
    else if (st.st_uid != geteuid())
        *why = "owned by another user";
    std::FILE *file = *why ? nullptr : fdopen(fd, "a+");
    if (!file) {
        if (!*why) *why = std::strerror(errno);
        close(fd);
    }
    return file;
}

}  // namespace zumf::platform
