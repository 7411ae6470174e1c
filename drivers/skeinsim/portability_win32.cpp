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

int CreateForWriting(const std::string &path) {
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int OpenLockFile(const std::string &path) {
    return _open(path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

bool TryLock(int fd) {
    OVERLAPPED at = {};
    return LockFileEx(SystemHandle(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kLockedBytes, 0, &at) != 0;
}

void Unlock(int fd) {
    OVERLAPPED at = {};
    UnlockFileEx(SystemHandle(fd), 0, kLockedBytes, 0, &at);
}

void CloseFile(int fd) { _close(fd); }

int OpenForRewrite(const std::string &path) {
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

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

std::string DefaultBusDirectory() {
    const char *local = std::getenv("LOCALAPPDATA");
    std::string base = local && *local ? std::string(local) : std::string(".");
    return base + "\\zumf32\\sim";
}

}  // namespace skeinsim::os

#endif  // _WIN32
