// SPDX-License-Identifier: MIT
// The bus as a file system: the tree `zumf mount` shows and every operation on it, each a plain
// function that returns 0 (or a byte count) or a negated errno. The FUSE glue in mount_fs.cpp calls
// them; all of them take one lock, since the library takes none and libfuse runs several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <vector>

#include "file_commands.h"

struct fuse_operations;

namespace zumf_tool {

class BusFileSystem {
  public:
    using Clock = std::chrono::steady_clock;
    // Receives the names of a directory listing.
    using Filler = std::function<void(const std::string &name)>;

    BusFileSystem(const Context &ctx, bool read_only);
    ~BusFileSystem();

    // The first search of the bus, before mounting: a busy or missing port ends the command here.
    void Start();

    int GetAttr(const std::string &path, struct stat *st, uint64_t fh);
    int ReadDir(const std::string &path, const Filler &fill);
    int Open(const std::string &path, int flags, uint64_t *fh, bool *direct_io);
    int Create(const std::string &path, mode_t mode, uint64_t *fh);
    int Read(uint64_t fh, char *buffer, size_t size, off_t offset);
    int Write(uint64_t fh, const char *buffer, size_t size, off_t offset);
    int Flush(uint64_t fh);
    int Release(uint64_t fh);
    int Truncate(const std::string &path, off_t size, const uint64_t *fh);
    int Unlink(const std::string &path);
    int MakeDir(const std::string &path);
    int RemoveDir(const std::string &path);
    int Rename(const std::string &from, const std::string &to, unsigned int flags);
    int Chmod(const std::string &path, mode_t mode, const uint64_t *fh);
    int Chown(const std::string &path, uid_t uid, gid_t gid);
    // times: access and modification time, as utimensat takes them (UTIME_NOW, UTIME_OMIT).
    int Utimens(const std::string &path, const struct timespec times[2], const uint64_t *fh);
    int StatFs(const std::string &path, struct statvfs *st);

    // The FUSE callbacks, which find this object as the file system's private data.
    static const fuse_operations &Operations();

  private:
    struct Device {
        RomCode rom{};
        FamilyRecord family;
        std::string info_json;  // device.json; empty when the family is not listed
    };
    struct Cached {
        Clock::time_point at;
        std::vector<Listed> entries;  // a directory
        std::vector<uint8_t> bytes;   // a file
    };
    // Times a program set and the time of the last write through the mount; the device keeps
    // none, so they live as long as the mount.
    struct Times {
        struct timespec access {}, modification {};
    };
    // A file whose name the device cannot hold (the temporary names of sed -i, rsync and editors):
    // kept in memory until it is renamed onto a name the device holds, which writes it there.
    struct MemoryFile {
        std::vector<uint8_t> data;
        mode_t mode = 0;  // any mode while in memory; the owner's write bit goes to the device
        Times times;
        long space = 0;  // what the device could take when the file was made
    };
    struct Handle;
    // Where a path leads.
    struct Place;

    void ScanIfStale(bool force);
    void Scan();
    int Resolve(const std::string &path, Place *place);
    int ResolveFiles(Device &device, const std::vector<std::string> &parts, Place *place);
    int Listing(Device &device, const std::vector<DeviceName> &dirs, std::vector<Listed> *entries);
    int FileBytes(Device &device, const DevicePath &path, std::vector<uint8_t> *bytes);
    // The value field of the cache entry key while it is fresh, else what read makes of the
    // device (then cached); 0 or a negative errno.
    template <typename T>
    int CachedRead(Device &device, const std::string &key, T Cached::*field,
                   const std::function<T(FileDevice &)> &read, T *value);
    bool Formatted(Device &device);
    int Commit(Handle &handle);
    void Forget(const RomCode &rom);
    std::string PendingKey(const RomCode &rom, const DevicePath &path) const;
    std::string MemoryKey(const RomCode &rom, const std::vector<DeviceName> &dirs, const std::string &name) const;
    std::string TimesKey(const RomCode &rom, const DevicePath &path) const;
    // The times of a path: set ones, else the mount's start.
    Times TimesOf(const std::string &key) const;
    // Memory files of a device take at most what the device could take when the last was made.
    long MemoryBytes(const std::string &rom, const std::string &except_key) const;
    int CreateInMemory(Place &place, mode_t mode, uint64_t *fh);
    int RenameFromMemory(Place &source, Place &target, bool target_exists, const std::string &to_leaf);
    // 0 when the device holds a file structure, -ENOMEDIUM when it holds none, else the errno of
    // the read (the device or its adapter went away).
    int FilesState(Device &device);

    // Runs operation on a session with the device selected (one session per operation), mapping
    // failures to errno values.
    int WithDevice(const Device &device, const std::function<void(FileDevice &)> &operation);
    // WithDevice for a change: on EPROM devices one program job around it; what was read of the
    // device before is forgotten.
    int ChangeDevice(const Device &device, const std::function<void(FileDevice &)> &change);
    int ErrnoOf(const Failure &failure, const Device &device);

    std::mutex mutex_;
    Context ctx_;
    bool read_only_;
    time_t mount_clock_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::map<std::string, Device> devices_;  // by ROM text
    Clock::time_point scanned_{};
    bool scanned_once_ = false;
    std::map<std::string, Cached> cache_;  // by ROM text + path, expiring
    std::map<uint64_t, std::unique_ptr<Handle>> handles_;
    uint64_t next_handle_ = 1;
    std::map<std::string, Handle *> pending_;  // new files not yet written, by ROM text + path
    std::map<std::string, MemoryFile> memory_files_;  // by MemoryKey
    std::map<std::string, Times> times_;              // by TimesKey
};

}  // namespace zumf_tool
