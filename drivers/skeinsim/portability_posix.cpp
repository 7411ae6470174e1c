// SPDX-License-Identifier: MIT
// The simulator's operating-system parts on POSIX systems: flock, rename, the XDG state folder.
#ifndef _WIN32

#include "portability.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace skeinsim::os {

namespace {

// Small wrappers around descriptors and paths that report failure as -1 or false, with the cause
// left in errno. A lock descriptor goes from an open call through TryLock or LockWithin to Unlock
// and CloseFile. Written data becomes durable in two steps: SyncFile for the content and
// SyncFolderOf for the directory entry that a rename changed. StampOf condenses a file's identity,
// size and times, so that a caller can tell whether it was replaced or rewritten.
std::string EnvOrEmpty(const char *name) {
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

int ProcessId() { return static_cast<int>(getpid()); }

int CreateNew(const std::string &path) {
    // O_EXCL fails on any existing name, a symbolic link included.
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

int OpenOwnForRewrite(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    int refused = 0;
    if (fstat(fd, &st) != 0)
        refused = errno;
    else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
        refused = EPERM;
    else if (st.st_nlink != 1)
        refused = EMLINK;
    if (refused == 0) return fd;
    close(fd);
    errno = refused;
    return -1;
}

std::string ReplaceRefusal(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid == geteuid()) return "";
    return "it is a symbolic link owned by another user (uid " + std::to_string(st.st_uid) + ")";
}

void CopyModeAndGroup(int fd, const std::string &path) {
    struct stat old {}, now {};
    if (stat(path.c_str(), &old) != 0 || fstat(fd, &now) != 0) return;
    // The group first: a change of group may clear the set-group-id bit that fchmod then restores.
    if (now.st_gid != old.st_gid && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Not a group of this user: the file keeps the user's group, and the old mode without
        // what it gave the other group.
        old.st_mode &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
    }
    if ((now.st_mode & 07777) != (old.st_mode & 07777)) fchmod(fd, old.st_mode & 07777);
}

int OpenLockFile(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // flock needs no write access: a lock file we may only read still serves.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd;
}

int OpenLockFileReadOnly(const std::string &path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// The lock belongs to the open file, not to the process, so a second open of the same path
// conflicts even within one process.
bool TryLock(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool LockWithin(int fd, int timeout_ms) {
    // Holders keep it for one load or save; polling keeps the wait bounded without a signal.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The pause doubles from 100 microseconds up to 5000: 100, 200, 400 and so on to 3200, then
    // 5000. A timeout of 0 still makes one attempt.
    auto pause = std::chrono::microseconds(100);
    while (!TryLock(fd)) {
        // Relies on the errno that TryLock's flock left. A held lock or an interrupting signal is
        // worth another try; other errors would not pass by waiting.
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
    return true;
}

void Unlock(int fd) { flock(fd, LOCK_UN); }

void CloseFile(int fd) { close(fd); }

bool SetFileSize(int fd, uint64_t size) {
    // Truncating to the same size still dirties the inode on ext4; saves mostly keep their size.
    struct stat st {};
    // If fstat fails, ftruncate below still runs and decides the result.
    if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == size) return true;
    return ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool SwapIntoPlace(const std::string &source, const std::string &target) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    // Both paths must exist. The exchange is atomic, and afterwards source names the previous
    // content of target.
    return renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0;
#else
    (void)source;
    (void)target;
    errno = ENOSYS;
    return false;
#endif
}

int OpenForReading(const std::string &path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

bool SyncFile(int fd) {
    while (fsync(fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool SyncFolderOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    // "bus0" gives ".", "/bus0" gives "/" and "/a/bus0" gives "/a".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = SyncFile(fd);
    // close may overwrite errno, and the caller needs the one from fsync.
    const int saved = errno;
    close(fd);
    errno = saved;
    return synced;
}

bool MoveIntoPlace(const std::string &source, const std::string &target) {
    return std::rename(source.c_str(), target.c_str()) == 0;
}

FileStamp StampOf(const std::string &path) {
    FileStamp stamp;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return stamp;
    stamp.exists = true;
    stamp.device = static_cast<uint64_t>(st.st_dev);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

std::string DefaultBusDirectory() {
    // A variable set to an empty string counts as unset, so the result never starts at the root by
    // accident.
    std::string state = EnvOrEmpty("XDG_STATE_HOME");
    if (!state.empty()) return state + "/zumf32/sim";
    std::string home = EnvOrEmpty("HOME");
    if (home.empty()) {
        const struct passwd *pw = getpwuid(getuid());
        home = pw && pw->pw_dir ? std::string(pw->pw_dir) : std::string("/tmp");
    }
    return home + "/.local/state/zumf32/sim";
}

}  // namespace skeinsim::os

#endif  // !_WIN32
