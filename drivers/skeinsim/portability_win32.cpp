// SPDX-License-Identifier: MIT
// The simulator's operating-system parts on Windows: LockFileEx on the lock file, MoveFileExA for
// the atomic replace, %LOCALAPPDATA% for the bus folder.
#ifdef _WIN32

#include "portability.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdlib>

namespace skeinsim::os {

namespace {

HANDLE SystemHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The lock covers the first byte; the file itself stays empty.
constexpr DWORD kLockedBytes = 1;

}  // namespace

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

int CreateNew(const std::string &path) {
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int OpenOwnForRewrite(const std::string &path) { return _open(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT); }

// Links and POSIX modes and groups are not what guards a Windows folder: nothing to refuse or copy.
std::string ReplaceRefusal(const std::string &) { return ""; }
void CopyModeAndGroup(int, const std::string &) {}

int OpenLockFile(const std::string &path) {
    return _open(path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

bool TryLock(int fd) {
    OVERLAPPED at = {};
    return LockFileEx(SystemHandle(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kLockedBytes, 0, &at) != 0;
}

int OpenLockFileReadOnly(const std::string &path) { return _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

bool LockWithin(int fd, int timeout_ms) {
    const DWORD started = GetTickCount();
    while (!TryLock(fd)) {
        if (GetTickCount() - started >= static_cast<DWORD>(timeout_ms)) return false;
        Sleep(1);
    }
    return true;
}

void Unlock(int fd) {
    OVERLAPPED at = {};
    UnlockFileEx(SystemHandle(fd), 0, kLockedBytes, 0, &at);
}

void CloseFile(int fd) { _close(fd); }

bool SetFileSize(int fd, uint64_t size) { return _chsize_s(fd, static_cast<__int64>(size)) == 0; }

bool SwapIntoPlace(const std::string &source, const std::string &target) {
    (void)source;
    (void)target;
    errno = ENOSYS;
    return false;
}

// _commit needs a descriptor open for writing.
int OpenForReading(const std::string &path) { return _open(path.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT); }

bool SyncFile(int fd) {
    if (_commit(fd) == 0) return true;
    return false;
}

// MOVEFILE_WRITE_THROUGH already waits for the move to reach the disk.
bool SyncFolderOf(const std::string &path) {
    (void)path;
    return true;
}

bool MoveIntoPlace(const std::string &source, const std::string &target) {
    if (MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    errno = EACCES;
    return false;
}

FileStamp StampOf(const std::string &path) {
    // No inode here: a replaced file has its own creation time, a rewritten one a new write time.
    FileStamp stamp;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return stamp;
    auto ticks = [](const FILETIME &t) { return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime); };
    stamp.exists = true;
    stamp.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stamp.modified_ns = ticks(data.ftLastWriteTime) * 100;
    stamp.changed_ns = ticks(data.ftCreationTime) * 100;
    return stamp;
}

std::string DefaultBusDirectory() {
    const char *local = std::getenv("LOCALAPPDATA");
    std::string base = local && *local ? std::string(local) : std::string(".");
    return base + "\\zumf32\\sim";
}

}  // namespace skeinsim::os

#endif  // _WIN32
