// SPDX-License-Identifier: MIT
// What the simulator needs from the operating system: the process id, files for the bus-file
// save and the port locks, the atomic replace, and the default bus folder. portability_posix.cpp
// and portability_win32.cpp implement it; file descriptors are the C runtime's on both.
#pragma once

#include <cstdint>
#include <string>

namespace skeinsim::os {

int ProcessId();

// Creates a file for writing, in binary mode and not inherited by child processes, only where no
// file (nor a symbolic link) has the name yet; -1 with errno set (EEXIST) otherwise.
int CreateNew(const std::string &path);
// Opens an existing file for writing without truncating it: never through a symbolic link, and
// only a regular file of this user with no other name (-1 with errno ELOOP, EPERM or EMLINK).
int OpenOwnForRewrite(const std::string &path);
// Why this user must not replace the file at path: a symbolic link another user owns (whoever
// planted it chose where it leads). Empty when it may.
std::string ReplaceRefusal(const std::string &path);
// Gives the file open on fd the permission bits and the group of the file at path, where that
// exists (the group only where this user may give it).
void CopyModeAndGroup(int fd, const std::string &path);
// Opens (creating if missing) a lock file, read-only where it may not be written; -1 with errno set
// on failure.
int OpenLockFile(const std::string &path);
// Opens an existing lock file for reading only (a folder the user may not write); -1 on failure.
int OpenLockFileReadOnly(const std::string &path);
// Takes an exclusive lock on the whole file without waiting; false when another holder has it.
bool TryLock(int fd);
// The same, waiting up to timeout_ms for another holder to let go.
bool LockWithin(int fd, int timeout_ms);
void Unlock(int fd);
void CloseFile(int fd);

// Opens a file to read (or to flush); -1 with errno set on failure.
int OpenForReading(const std::string &path);
// Flushes a file's data to the disk; false with errno set on failure.
bool SyncFile(int fd);
// Flushes the folder holding path (its entries: a rename into it), where the system allows that.
bool SyncFolderOf(const std::string &path);

// Puts source in the place of target in one step: readers see the old file or the new one.
bool MoveIntoPlace(const std::string &source, const std::string &target);

// For saves that reuse their temporary file (OpenOwnForRewrite): SetFileSize after writing from
// offset 0. On ext4 a file truncated to 0 or renamed over another is flushed to disk at once,
// which costs far more than the save itself.
bool SetFileSize(int fd, uint64_t size);
// Swaps source and target in one step (both must exist): readers see the old file or the new one,
// and source then holds the old one. False where the system cannot do it.
bool SwapIntoPlace(const std::string &source, const std::string &target);

// What tells one version of a file from another: a replaced file (new file, rename) and one
// rewritten in place (size, modification time) both differ. Equal for a missing file.
struct FileStamp {
    bool exists = false;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const FileStamp &o) const {
        return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
               modified_ns == o.modified_ns && changed_ns == o.changed_ns;
    }
    bool operator!=(const FileStamp &o) const { return !(*this == o); }
};
FileStamp StampOf(const std::string &path);

// The bus folder when SKEINSIM_DIR is not set.
std::string DefaultBusDirectory();

}  // namespace skeinsim::os
