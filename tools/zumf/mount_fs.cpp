// SPDX-License-Identifier: MIT
// The file system of `zumf mount`: a directory per device, its family record, its file structure
// and its raw pages. Every operation is one library session (so other programs get the port
// between operations), serialized by one lock. New and changed files are held in memory and
// written when they are closed: a new file on the device is whole or absent, a changed one is
// replaced in one step (old or new contents, whatever cuts the write off).
#define FUSE_USE_VERSION 31
#include "mount_fs.h"
#include "name_escape.h"

#include <fuse.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace zumf_tool {

namespace {

using Clock = BusFileSystem::Clock;

// Listings, file lengths and the device list are taken afresh after this long: other programs may
// change the bus between our operations.
constexpr auto kFreshFor = std::chrono::seconds(1);
// How long an operation waits for a port that another program's session holds.
constexpr auto kBusyWait = std::chrono::seconds(5);
constexpr auto kBusyPoll = std::chrono::milliseconds(10);
constexpr int kMaxStatusPages = 64;
constexpr size_t kStatusPageLength = 8;
// The longest name shown: NAME.EXT with each name byte escaped (%XX) and a 3-digit extension.
constexpr long kLongestName = 16;
constexpr char kInfoName[] = "device.json";
constexpr char kFilesName[] = "files";
constexpr char kPagesName[] = "pages";
constexpr char kStatusPrefix[] = "status-";

// An errno decided by the file system itself, thrown out of a device operation.
struct Errno {
    int value;
};

bool HasDirectoryForm(const std::string &text) {
    const size_t dot = text.find('.');
    return dot == std::string::npos || text.substr(dot + 1) == "127";
}

// A name as the device stores it, or the errno for a name it cannot hold: ENAMETOOLONG for a name
// part longer than the format's, EINVAL for anything else the tool's own name parser refuses.
int ParseComponent(const std::string &text, bool directory, DeviceName *out) {
    const size_t dot = text.find('.');
    if (UnescapeName(text.substr(0, dot)).size() > kNameSize) return ENAMETOOLONG;
    // More digits than a listing shows would give one file two names (A.1 and A.0001).
    if (dot != std::string::npos && text.size() - dot - 1 > 3) return EINVAL;
    try {
        *out = ParseName(text, directory ? PathKind::kDirectory : PathKind::kFile);
    } catch (const Failure &) {
        return EINVAL;
    }
    return 0;
}

bool SameName(const DeviceName &listed, const DeviceName &wanted) {
    if (listed.extension != wanted.extension) return false;
    for (size_t i = 0; i < kNameSize; ++i)
        if (std::toupper(listed.name[i]) != wanted.name[i]) return false;
    return true;
}

// The name a listed entry shows under: as `zumf ls` prints it, a directory without its slash.
std::string ShownName(const Listed &entry) {
    std::string text = entry.name.Text();
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

bool IsDirectory(const Listed &entry) { return entry.name.extension == kExtensionDirectory; }

// Runs fn, waiting while another program's session holds the port.
template <typename Fn>
void RetryWhileBusy(Fn fn) {
    const auto deadline = Clock::now() + kBusyWait;
    for (;;) {
        try {
            fn();
            return;
        } catch (const Failure &failure) {
            if (!PortBusy(failure) || Clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(kBusyPoll);
    }
}

std::string PageName(int page, bool status) {
    char name[32];
    if (status)
        std::snprintf(name, sizeof name, "%s%02d", kStatusPrefix, page);
    else
        std::snprintf(name, sizeof name, "%03d", page);
    return name;
}

bool HasPages(const FamilyRecord &family) {
    return family.result == 1 && family.pages > 0 && family.memory_type != MEM_NONE;
}

}  // namespace

struct BusFileSystem::Place {
    enum Kind { kRoot, kDevice, kInfo, kFilesDir, kFile, kPagesDir, kPage } kind = kRoot;
    Device *device = nullptr;
    DevicePath path;      // kFilesDir: its directories; kFile: directories and name
    Listed entry;         // kFile on the device
    Handle *pending = nullptr;  // kFile not yet written
    int page = 0;
    bool status = false;
    // Set when only the last component is missing: the parent directory exists (path.dirs) and
    // leaf is the name asked for.
    bool parent_exists = false;
    std::string leaf;
};

struct BusFileSystem::Handle {
    std::string rom;
    DevicePath path;
    bool file = false;  // a file of the file structure (else device.json or a page)
    std::vector<uint8_t> data;
    bool writable = false, dirty = false, created = false, unlinked = false, make_read_only = false;
    int error = 0;   // a write failed: the file is left as it was
    long space = 0;  // the most bytes the device can take for this file
    std::string pending_key;
};

BusFileSystem::BusFileSystem(const Context &ctx, bool read_only)
    : ctx_(ctx), read_only_(read_only), mount_clock_(std::time(nullptr)),
      uid_(getuid()), gid_(getgid()) {}

BusFileSystem::~BusFileSystem() = default;

void BusFileSystem::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    Scan();
}

// ---- The device list ----------------------------------------------------------------------------

void BusFileSystem::Scan() {
    std::map<std::string, Device> found;
    Session session(ResolvePort(ctx_.port));
    int16_t r = QXFirst(session.handle(), session.state());
    const char *call = "QXFirst";
    while (r == 1 && found.size() < static_cast<size_t>(kMaxPages) * 16) {
        const RomCode rom = session.Current();
        if (found.count(RomHex(rom))) break;  // the search came round again
        Device device;
        device.rom = rom;
        device.family = ReadFamilyRecord(session);
        if (device.family.result == 1) {
            Output info(true);
            DescribeDevice(session, rom, info);
            device.info_json = info.JsonText() + "\n";
        }
        found[RomHex(rom)] = device;
        r = QXNext(session.handle(), session.state());
        call = "QXNext";
    }
    if (r < 0) throw Failure::Result(r, ZUMF_LAYER_NET, call, "searching port " + PortText(session.port()));
    devices_ = found;
    scanned_ = Clock::now();
    scanned_once_ = true;
}

void BusFileSystem::ScanIfStale(bool force) {
    if (!force && scanned_once_ && Clock::now() - scanned_ < kFreshFor) return;
    try {
        RetryWhileBusy([this] { Scan(); });
    } catch (const std::exception &) {
        // The list stays as it was; operations on a device that went away report ENODEV.
        scanned_ = Clock::now();
    }
}

// ---- Looking things up ------------------------------------------------------------------------------

std::string BusFileSystem::PendingKey(const RomCode &rom, const DevicePath &path) const {
    std::string key = RomHex(rom) + "|";
    for (const DeviceName &dir : path.dirs) key += dir.Text();
    return key + path.leaf.Text();
}

void BusFileSystem::Forget(const RomCode &rom) {
    const std::string prefix = RomHex(rom) + "|";
    for (auto it = cache_.lower_bound(prefix); it != cache_.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = cache_.erase(it);
}

template <typename T>
int BusFileSystem::CachedRead(Device &device, const std::string &key, T Cached::*field,
                              const std::function<T(FileDevice &)> &read, T *value) {
    auto it = cache_.find(key);
    if (it != cache_.end() && Clock::now() - it->second.at < kFreshFor) {
        *value = it->second.*field;
        return 0;
    }
    T fresh{};
    int rc = WithDevice(device, [&](FileDevice &d) { fresh = read(d); });
    if (rc != 0) return rc;
    Cached &entry = cache_[key];
    entry = Cached{Clock::now(), {}, {}};
    entry.*field = fresh;
    *value = std::move(fresh);
    return 0;
}

int BusFileSystem::Listing(Device &device, const std::vector<DeviceName> &dirs, std::vector<Listed> *entries) {
    DevicePath where;
    where.dirs = dirs;
    return CachedRead<std::vector<Listed>>(
        device, RomHex(device.rom) + "|D" + where.Text(), &Cached::entries,
        [&](FileDevice &d) { return ListDirectory(d, dirs); }, entries);
}

int BusFileSystem::FileBytes(Device &device, const DevicePath &path, std::vector<uint8_t> *bytes) {
    return CachedRead<std::vector<uint8_t>>(
        device, RomHex(device.rom) + "|F" + path.Text(), &Cached::bytes,
        [&](FileDevice &d) { return ReadDeviceFile(d, path); }, bytes);
}

bool BusFileSystem::Formatted(Device &device) {
    if (!HasPages(device.family)) return false;
    std::vector<Listed> entries;
    return Listing(device, {}, &entries) == 0;
}

int BusFileSystem::ResolveFiles(Device &device, const std::vector<std::string> &parts, Place *place) {
    place->kind = Place::kFilesDir;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        DeviceName dir;
        if (!HasDirectoryForm(parts[i]) || ParseComponent(parts[i], true, &dir) != 0) return -ENOENT;
        std::vector<Listed> entries;
        int rc = Listing(device, place->path.dirs, &entries);
        if (rc != 0) return rc;
        bool found = false;
        for (const Listed &e : entries) found = found || (IsDirectory(e) && SameName(e.name, dir));
        if (!found) return -ENOENT;
        place->path.dirs.push_back(dir);
    }
    if (parts.empty()) return 0;
    if (place->path.dirs.size() >= ZUMF_DIRECTORY_MAX_DEPTH + 1) return -ENOENT;
    const std::string &leaf = parts.back();
    place->parent_exists = true;
    place->leaf = leaf;
    std::vector<Listed> entries;
    int rc = Listing(device, place->path.dirs, &entries);
    if (rc != 0) return rc;
    const bool directory = HasDirectoryForm(leaf);
    DeviceName name;
    if (ParseComponent(leaf, directory, &name) != 0) return -ENOENT;
    for (const Listed &e : entries) {
        if (!SameName(e.name, name)) continue;
        if (directory) {
            if (place->path.dirs.size() >= ZUMF_DIRECTORY_MAX_DEPTH) return -ENOENT;
            place->path.dirs.push_back(name);
            return 0;
        }
        place->kind = Place::kFile;
        place->path.leaf = name;
        place->path.has_leaf = true;
        place->entry = e;
        return 0;
    }
    if (!directory) {
        DevicePath path = place->path;
        path.leaf = name;
        path.has_leaf = true;
        auto pending = pending_.find(PendingKey(device.rom, path));
        if (pending != pending_.end()) {
            place->kind = Place::kFile;
            place->path = path;
            place->pending = pending->second;
            return 0;
        }
    }
    return -ENOENT;
}

int BusFileSystem::Resolve(const std::string &path, Place *place) {
    const std::vector<std::string> parts = SplitPath(path);
    if (parts.empty()) {
        place->kind = Place::kRoot;
        return 0;
    }
    auto it = devices_.find(parts[0]);
    if (it == devices_.end()) {
        ScanIfStale(false);
        it = devices_.find(parts[0]);
        if (it == devices_.end()) return -ENOENT;
    }
    Device &device = it->second;
    place->device = &device;
    if (parts.size() == 1) {
        place->kind = Place::kDevice;
        return 0;
    }
    const std::string &area = parts[1];
    if (area == kInfoName && parts.size() == 2 && !device.info_json.empty()) {
        place->kind = Place::kInfo;
        return 0;
    }
    if (area == kPagesName && HasPages(device.family)) {
        if (parts.size() == 2) {
            place->kind = Place::kPagesDir;
            return 0;
        }
        if (parts.size() > 3) return -ENOENT;
        const std::string &name = parts[2];
        const bool status = name.compare(0, std::strlen(kStatusPrefix), kStatusPrefix) == 0;
        const std::string digits = status ? name.substr(std::strlen(kStatusPrefix)) : name;
        if (digits.empty() || digits.size() > 3 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return -ENOENT;
        const int page = std::stoi(digits);
        const int count = status ? (IsEprom(device.family) ? device.family.status_pages : 0) : device.family.pages;
        if (page >= count || PageName(page, status) != name) return -ENOENT;
        place->kind = Place::kPage;
        place->page = page;
        place->status = status;
        return 0;
    }
    if (area == kFilesName && Formatted(device))
        return ResolveFiles(device, std::vector<std::string>(parts.begin() + 2, parts.end()), place);
    return -ENOENT;
}

// ---- Sessions and errors ------------------------------------------------------------------------------

int BusFileSystem::WithDevice(const Device &device, const std::function<void(FileDevice &)> &operation) {
    try {
        RetryWhileBusy([&] {
            FileDevice d(ctx_, RomHex(device.rom));
            operation(d);
        });
        return 0;
    } catch (const Errno &e) {
        return -e.value;
    } catch (const Failure &failure) {
        if (PortBusy(failure)) return -EBUSY;
        if (failure.extra.value("interrupted", false)) {
            // The signal stopped the job; it is meant for the mount too.
            kill(getpid(), SIGTERM);
            return -EINTR;
        }
        return -ErrnoOf(failure, device);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    } catch (const std::exception &) {
        return -EIO;
    }
}

int BusFileSystem::ChangeDevice(const Device &device, const std::function<void(FileDevice &)> &change) {
    const RomCode rom = device.rom;
    const int rc = WithDevice(device, [&](FileDevice &d) {
        d.BeginWrites();
        change(d);
        Output quiet(true);
        d.FinishWrites(quiet);
    });
    Forget(rom);
    return rc;
}

int BusFileSystem::ErrnoOf(const Failure &failure, const Device &device) {
    if (!failure.has_code) return failure.exit_code == kExitUsage ? EINVAL : EIO;
    if (failure.layer == ZUMF_LAYER_FILE) {
        switch (failure.code) {
            case ZUMF_FS_NOT_FOUND:
            case ZUMF_FS_CHDIR_FAILED: return ENOENT;
            case ZUMF_FS_DEVICE_UNUSABLE: return EINVAL;  // no memory, or an extension for another type
            case ZUMF_FS_NO_FILE_HANDLE: return EMFILE;
            case ZUMF_FS_EXISTS: return EEXIST;
            case ZUMF_FS_HANDLE_NOT_IN_USE:
            case ZUMF_FS_NOT_CREATED_FOR_WRITING:
            case ZUMF_FS_BAD_FILE_HANDLE: return EBADF;
            case ZUMF_FS_NO_SPACE: return ENOSPC;
            case ZUMF_FS_NOT_ALLOWED:
            case ZUMF_FS_BAD_NAME: return EINVAL;
            case ZUMF_FS_READ_ONLY:
            case ZUMF_FS_ADD_FILE_TERMINATED: return EACCES;
            case ZUMF_FS_DIR_NOT_EMPTY: return ENOTEMPTY;
            case ZUMF_FS_DEPTH_LIMIT: return EMLINK;
            default: break;
        }
    }
    // A bus failure: the device may have gone.
    bool present = true;
    try {
        Session session(ResolvePort(ctx_.port));
        session.Select(device.rom);
        present = QXStrongAccess(session.handle(), session.state()) == 1;  // a search proves it is there
    } catch (const std::exception &) {
    }
    return present ? EIO : ENODEV;
}

// ---- Attributes and listings ---------------------------------------------------------------------------

int BusFileSystem::GetAttr(const std::string &path, struct stat *st, uint64_t fh) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::memset(st, 0, sizeof *st);
    st->st_uid = uid_;
    st->st_gid = gid_;
    st->st_atime = st->st_mtime = st->st_ctime = mount_clock_;
    auto open = handles_.find(fh);
    if (fh != 0 && open != handles_.end() && open->second->file) {
        Handle &h = *open->second;
        st->st_mode = S_IFREG | (h.make_read_only ? 0444 : 0644);
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(h.data.size());
        return 0;
    }
    Place place;
    int rc = Resolve(path, &place);
    if (rc != 0) return rc;
    const mode_t read_only_file = S_IFREG | 0444;
    switch (place.kind) {
        case Place::kRoot:
        case Place::kDevice:
        case Place::kFilesDir:
        case Place::kPagesDir:
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            return 0;
        case Place::kInfo:
            st->st_mode = read_only_file;
            st->st_nlink = 1;
            st->st_size = static_cast<off_t>(place.device->info_json.size());
            return 0;
        case Place::kPage:
            st->st_mode = read_only_file;
            st->st_nlink = 1;
            st->st_size = static_cast<off_t>(place.status ? kStatusPageLength : static_cast<size_t>(place.device->family.page_length));
            return 0;
        case Place::kFile: {
            st->st_nlink = 1;
            if (place.pending) {
                st->st_mode = S_IFREG | (place.pending->make_read_only ? 0444 : 0644);
                st->st_size = static_cast<off_t>(place.pending->data.size());
                return 0;
            }
            st->st_mode = S_IFREG | ((place.entry.attribute & kAttributeReadOnly) ? 0444 : 0644);
            std::vector<uint8_t> bytes;
            rc = FileBytes(*place.device, place.path, &bytes);
            if (rc != 0) return rc;
            st->st_size = static_cast<off_t>(bytes.size());
            return 0;
        }
    }
    return -ENOENT;
}

int BusFileSystem::ReadDir(const std::string &path, const Filler &fill) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (SplitPath(path).empty()) ScanIfStale(false);
    Place place;
    int rc = Resolve(path, &place);
    if (rc != 0) return rc;
    fill(".");
    fill("..");
    switch (place.kind) {
        case Place::kRoot:
            for (const auto &device : devices_) fill(device.first);
            return 0;
        case Place::kDevice:
            if (!place.device->info_json.empty()) fill(kInfoName);
            if (Formatted(*place.device)) fill(kFilesName);
            if (HasPages(place.device->family)) fill(kPagesName);
            return 0;
        case Place::kPagesDir: {
            const FamilyRecord &family = place.device->family;
            for (int p = 0; p < std::min(family.pages, kMaxPages); ++p) fill(PageName(p, false));
            if (IsEprom(family))
                for (int p = 0; p < std::min(family.status_pages, kMaxStatusPages); ++p) fill(PageName(p, true));
            return 0;
        }
        case Place::kFilesDir: {
            std::vector<Listed> entries;
            rc = Listing(*place.device, place.path.dirs, &entries);
            if (rc != 0) return rc;
            std::vector<std::string> shown;
            for (const Listed &e : entries) {
                const std::string name = ShownName(e);  // '/' in a stored name is escaped
                shown.push_back(name);
                fill(name);
            }
            const std::string prefix = PendingKey(place.device->rom, place.path);
            for (const auto &pending : pending_) {
                const Handle &h = *pending.second;
                if (pending.first.compare(0, prefix.size(), prefix) != 0 || h.path.dirs.size() != place.path.dirs.size())
                    continue;
                const std::string name = h.path.leaf.Text();
                if (std::find(shown.begin(), shown.end(), name) == shown.end()) fill(name);
            }
            return 0;
        }
        default:
            return -ENOTDIR;
    }
}

int BusFileSystem::StatFs(const std::string &path, struct statvfs *st) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = kBytesPerPage;
    st->f_namemax = kLongestName;
    Place place;
    if (Resolve(path, &place) != 0 || !place.device || !Formatted(*place.device)) return 0;
    Device &device = *place.device;
    // Free: the pages the bitmap shows free. Available: what a new file in the directory asked
    // about can take, as its write decides.
    long space = 0;
    std::vector<uint8_t> bitmap;
    int rc = WithDevice(device, [&](FileDevice &d) {
        ListDirectory(d, {}, &bitmap);
        space = NewFileRoom(d, place.kind == Place::kFilesDir ? place.path.dirs : std::vector<DeviceName>{}, true);
    });
    if (rc != 0) return rc;
    const int pages = std::min(device.family.pages, kMaxPages);
    fsblkcnt_t free_pages = 0;
    for (int p = 0; p < pages; ++p)
        if (!(bitmap[static_cast<size_t>(p / 8)] & (1u << (p % 8)))) ++free_pages;
    st->f_blocks = static_cast<fsblkcnt_t>(device.family.pages);
    st->f_bfree = free_pages;
    st->f_bavail = static_cast<fsblkcnt_t>(space / kBytesPerPage);
    return 0;
}

// ---- Open, read, write, close -----------------------------------------------------------------------

int BusFileSystem::Open(const std::string &path, int flags, uint64_t *fh, bool *direct_io) {
    std::lock_guard<std::mutex> lock(mutex_);
    Place place;
    int rc = Resolve(path, &place);
    if (rc != 0) return rc;
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    auto handle = std::make_unique<Handle>();
    handle->rom = place.device ? RomHex(place.device->rom) : "";
    switch (place.kind) {
        case Place::kInfo:
            if (writing) return read_only_ ? -EROFS : -EACCES;
            handle->data.assign(place.device->info_json.begin(), place.device->info_json.end());
            break;
        case Place::kPage: {
            if (writing) return read_only_ ? -EROFS : -EACCES;
            *direct_io = true;  // a page's length is the device's answer
            rc = WithDevice(*place.device, [&](FileDevice &d) {
                handle->data = ReadRawPage(d.session(), d.family(), place.page, place.status).bytes;
            });
            if (rc != 0) return rc;
            break;
        }
        case Place::kFile: {
            if (place.pending) return -EBUSY;  // being written by another open
            // The reader gets the one version of the file taken now, to its end: the kernel asks
            // for bytes until none come, whatever length an earlier lookup reported.
            *direct_io = true;
            handle->file = true;
            handle->path = place.path;
            handle->make_read_only = (place.entry.attribute & kAttributeReadOnly) != 0;
            if (writing) {
                if (read_only_) return -EROFS;
                if (place.entry.attribute & kAttributeReadOnly) return -EACCES;
                handle->writable = true;
                rc = WithDevice(*place.device, [&](FileDevice &d) {
                    // The new contents go to free pages while the old ones stay (an atomic replace).
                    handle->space = NewFileRoom(d, place.path.dirs, false);
                    if (!(flags & O_TRUNC)) handle->data = ReadDeviceFile(d, place.path);
                });
                if (rc != 0) return rc;
                if (flags & O_TRUNC) handle->dirty = true;  // emptied even if nothing is written
            } else {
                // The bytes whose length the kernel was just given, when read within the last second.
                rc = FileBytes(*place.device, place.path, &handle->data);
                if (rc != 0) return rc;
            }
            break;
        }
        default:
            return -EISDIR;
    }
    *fh = next_handle_++;
    handles_[*fh] = std::move(handle);
    return 0;
}

int BusFileSystem::Create(const std::string &path, mode_t mode, uint64_t *fh) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_only_) return -EROFS;
    Place place;
    int rc = Resolve(path, &place);
    if (rc == 0) return place.kind == Place::kFile ? -EEXIST : -EISDIR;
    if (rc != -ENOENT) return rc;
    if (!place.parent_exists || place.kind != Place::kFilesDir) return place.device ? -EACCES : -ENOENT;
    DeviceName name;
    rc = ParseComponent(place.leaf, false, &name);
    if (rc != 0) return -rc;
    auto handle = std::make_unique<Handle>();
    handle->rom = RomHex(place.device->rom);
    handle->file = true;
    handle->path = place.path;
    handle->path.leaf = name;
    handle->path.has_leaf = true;
    handle->writable = handle->dirty = handle->created = true;
    handle->make_read_only = (mode & 0222) == 0;
    // The library checks the name and reports the room before anything is written; the handle
    // (and on EPROM devices the program job) goes with the session.
    rc = WithDevice(*place.device, [&](FileDevice &d) {
        d.BeginWrites();
        d.ChangeTo(handle->path.dirs);
        uint8_t entry[ZUMF_FILE_ENTRY_SIZE] = {0};
        FillEntry(entry, name);
        int16_t space = 0;
        int16_t created = QXCreateFile(d.handle(), d.state(), &space, entry);
        if (created < 0) throw Failure::Result(created, ZUMF_LAYER_FILE, "QXCreateFile", handle->path.Text());
        QXCloseFile(d.handle(), d.state(), created);
        // The create's figure keeps a page back for a directory page the entry may not need.
        handle->space = NewFileRoom(d, handle->path.dirs, true);
    });
    if (rc != 0) return rc;
    handle->pending_key = PendingKey(place.device->rom, handle->path);
    pending_[handle->pending_key] = handle.get();
    *fh = next_handle_++;
    handles_[*fh] = std::move(handle);
    return 0;
}

int BusFileSystem::Read(uint64_t fh, char *buffer, size_t size, off_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(fh);
    if (it == handles_.end()) return -EBADF;
    const std::vector<uint8_t> &data = it->second->data;
    if (offset < 0) return -EINVAL;
    if (static_cast<size_t>(offset) >= data.size()) return 0;
    const size_t count = std::min(size, data.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, data.data() + offset, count);
    return static_cast<int>(count);
}

int BusFileSystem::Write(uint64_t fh, const char *buffer, size_t size, off_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(fh);
    if (it == handles_.end()) return -EBADF;
    Handle &h = *it->second;
    if (!h.writable) return -EBADF;
    if (h.error) return -h.error;
    if (offset < 0) return -EINVAL;
    const size_t end = static_cast<size_t>(offset) + size;
    if (end > static_cast<size_t>(h.space)) {
        // Too big for the device: nothing of it will be written.
        h.error = ENOSPC;
        return -ENOSPC;
    }
    if (end > h.data.size()) h.data.resize(end, 0);
    std::memcpy(h.data.data() + offset, buffer, size);
    h.dirty = true;
    return static_cast<int>(size);
}

int BusFileSystem::Commit(Handle &h) {
    auto device = devices_.find(h.rom);
    if (device == devices_.end()) return -ENODEV;
    return ChangeDevice(device->second, [&](FileDevice &d) {
        // A rewrite replaces the file in one step: a cut leaves the old contents or the new.
        PutFile(d, h.path, h.data, !h.created);
        if (h.make_read_only) SetAttribute(d, h.path, "ro");
    });
}

int BusFileSystem::Flush(uint64_t fh) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(fh);
    if (it == handles_.end()) return -EBADF;
    Handle &h = *it->second;
    if (h.error || !h.dirty || h.unlinked) {
        if (!h.pending_key.empty()) pending_.erase(h.pending_key);
        h.pending_key.clear();
        return h.error ? -h.error : 0;
    }
    int rc = Commit(h);
    h.dirty = false;
    if (!h.pending_key.empty()) pending_.erase(h.pending_key);
    h.pending_key.clear();
    if (rc != 0) {
        h.error = -rc;
        return rc;
    }
    h.created = false;
    return 0;
}

int BusFileSystem::Release(uint64_t fh) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(fh);
    if (it == handles_.end()) return -EBADF;
    if (!it->second->pending_key.empty()) pending_.erase(it->second->pending_key);
    handles_.erase(it);
    return 0;
}

// ---- Changes to the file structure ----------------------------------------------------------------

int BusFileSystem::Truncate(const std::string &path, off_t size, const uint64_t *fh) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size < 0) return -EINVAL;
    if (fh) {
        auto it = handles_.find(*fh);
        if (it != handles_.end() && it->second->file) {
            Handle &h = *it->second;
            if (!h.writable) return -EBADF;
            if (h.error) return -h.error;
            if (size > h.space) return -ENOSPC;
            h.data.resize(static_cast<size_t>(size), 0);
            h.dirty = true;
            return 0;
        }
    }
    if (read_only_) return -EROFS;
    Place place;
    int rc = Resolve(path, &place);
    if (rc != 0) return rc;
    if (place.kind != Place::kFile) return place.kind == Place::kInfo || place.kind == Place::kPage ? -EACCES : -EISDIR;
    if (place.pending) {
        if (size > place.pending->space) return -ENOSPC;
        place.pending->data.resize(static_cast<size_t>(size), 0);
        return 0;
    }
    if (place.entry.attribute & kAttributeReadOnly) return -EACCES;
    Handle h;
    h.rom = RomHex(place.device->rom);
    h.path = place.path;
    h.file = h.writable = true;
    rc = FileBytes(*place.device, place.path, &h.data);
    if (rc != 0) return rc;
    if (h.data.size() == static_cast<size_t>(size)) return 0;
    h.data.resize(static_cast<size_t>(size), 0);
    return Commit(h);
}

int BusFileSystem::Unlink(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_only_) return -EROFS;
    Place place;
    int rc = Resolve(path, &place);
    if (rc != 0) return rc;
    if (place.kind != Place::kFile) return place.kind == Place::kInfo || place.kind == Place::kPage ? -EACCES : -EISDIR;
    if (place.pending) {
        place.pending->unlinked = true;
        pending_.erase(place.pending->pending_key);
        place.pending->pending_key.clear();
        return 0;
    }
    if (place.entry.attribute & kAttributeReadOnly) return -EACCES;
    return ChangeDevice(*place.device, [&](FileDevice &d) {
        RemoveFile(d, place.path);
    });
}

int BusFileSystem::MakeDir(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_only_) return -EROFS;
    Place place;
    int rc = Resolve(path, &place);
    if (rc == 0) return -EEXIST;
    if (rc != -ENOENT) return rc;
    if (!place.parent_exists || place.kind != Place::kFilesDir) return place.device ? -EACCES : -ENOENT;
    DeviceName name;
    rc = ParseComponent(place.leaf, true, &name);
    if (rc != 0) return -rc;
    DevicePath target = place.path;
    target.leaf = name;
    target.has_leaf = true;
    return ChangeDevice(*place.device, [&](FileDevice &d) {
        MakeDirectory(d, target);
    });
}

int BusFileSystem::RemoveDir(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_only_) return -EROFS;
    Place place;
    int rc = Resolve(path, &place);
    if (rc != 0) return rc;
    if (place.kind != Place::kFilesDir) return -ENOTDIR;
    if (place.path.dirs.empty()) return -EBUSY;  // files/ itself
    DevicePath target;
    target.dirs.assign(place.path.dirs.begin(), place.path.dirs.end() - 1);
    target.leaf = place.path.dirs.back();
    target.has_leaf = true;
    return ChangeDevice(*place.device, [&](FileDevice &d) {
        RemoveDirectory(d, target);
    });
}

int BusFileSystem::Rename(const std::string &from, const std::string &to, unsigned int flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_only_) return -EROFS;
#ifdef RENAME_EXCHANGE
    if (flags & RENAME_EXCHANGE) return -EINVAL;
#endif
    Place source, target;
    int rc = Resolve(from, &source);
    if (rc != 0) return rc;
    rc = Resolve(to, &target);
    if (rc != 0 && rc != -ENOENT) return rc;
    const bool target_exists = rc == 0;
    // The file structure renames within a directory only.
    auto parent_of = [](const Place &p) {
        std::vector<DeviceName> dirs = p.path.dirs;
        if (p.kind == Place::kFilesDir && !dirs.empty() && (p.parent_exists || !p.leaf.empty())) dirs.pop_back();
        return dirs;
    };
    if (source.kind != Place::kFile && source.kind != Place::kFilesDir) return -EACCES;  // device.json, pages
    if (!target.device || target.device != source.device) return -EXDEV;
    if (target_exists ? (target.kind != Place::kFile && target.kind != Place::kFilesDir) : !target.parent_exists)
        return target_exists || target.kind != Place::kFilesDir ? -EXDEV : -ENOENT;
    std::vector<DeviceName> from_dir = parent_of(source), to_dir = target_exists ? parent_of(target) : target.path.dirs;
    auto same_dirs = [](const std::vector<DeviceName> &a, const std::vector<DeviceName> &b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!SameName(a[i], b[i])) return false;
        return true;
    };
    if (!same_dirs(from_dir, to_dir)) return -EXDEV;
    if (source.kind == Place::kFilesDir) return source.path.dirs.empty() ? -EBUSY : -EPERM;  // directories keep their names
    if (source.pending) return -EBUSY;
    DeviceName new_name;
    const std::string leaf = SplitPath(to).back();
    rc = ParseComponent(leaf, false, &new_name);
    if (rc != 0) return -rc;
    if (SameName(source.path.leaf, new_name)) return 0;
    if (target_exists) {
        if (target.kind != Place::kFile) return -EISDIR;
#ifdef RENAME_NOREPLACE
        if (flags & RENAME_NOREPLACE) return -EEXIST;
#endif
        if (target.pending) return -EBUSY;
        if (target.entry.attribute & kAttributeReadOnly) return -EACCES;
    }
    if (source.entry.attribute & kAttributeReadOnly) return -EACCES;
    return ChangeDevice(*source.device, [&](FileDevice &d) {
        if (target_exists) {
            // The target takes the source's contents in one step, then the source goes: a cut
            // leaves the target old or new, never missing.
            PutFile(d, target.path, ReadDeviceFile(d, source.path), true);
            RemoveFile(d, source.path);
            return;
        }
        RenameFile(d, source.path, new_name);
    });
}

int BusFileSystem::Chmod(const std::string &path, mode_t mode, const uint64_t *fh) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_only_) return -EROFS;
    if (fh) {
        // A file open for writing takes the attribute when it is written at close.
        auto it = handles_.find(*fh);
        if (it != handles_.end() && it->second->writable && !it->second->error) {
            Handle &h = *it->second;
            h.make_read_only = (mode & 0222) == 0;
            h.dirty = true;
            return 0;
        }
    }
    Place place;
    int rc = Resolve(path, &place);
    if (rc != 0) return rc;
    // Only a file's read-only attribute is stored; a directory keeps the mode it shows.
    if (place.kind != Place::kFile) return (place.kind != Place::kInfo && place.kind != Place::kPage && (mode & 07777) == 0755) ? 0 : -EPERM;
    const bool want_read_only = (mode & 0222) == 0;
    if (place.pending) {
        place.pending->make_read_only = want_read_only;
        return 0;
    }
    if (want_read_only == ((place.entry.attribute & kAttributeReadOnly) != 0)) return 0;
    return ChangeDevice(*place.device, [&](FileDevice &d) {
        SetAttribute(d, place.path, want_read_only ? "ro" : "rw");
    });
}

int BusFileSystem::Chown(const std::string &path, uid_t uid, gid_t gid) {
    std::lock_guard<std::mutex> lock(mutex_);
    Place place;
    int rc = Resolve(path, &place);
    if (rc != 0) return rc;
    const bool same = (uid == static_cast<uid_t>(-1) || uid == uid_) && (gid == static_cast<gid_t>(-1) || gid == gid_);
    return same ? 0 : -EPERM;
}

int BusFileSystem::Utimens(const std::string &path) {
    // The format stores no times; setting them is accepted (cp -p, touch) and changes nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    Place place;
    return Resolve(path, &place);
}

// ---- FUSE callbacks ---------------------------------------------------------------------------------

namespace {

BusFileSystem &Fs() { return *static_cast<BusFileSystem *>(fuse_get_context()->private_data); }

void *FsInit(fuse_conn_info *conn, fuse_config *cfg) {
    // Other programs change the bus too: the kernel keeps no names, attributes or pages.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->hard_remove = 1;  // an unlinked open file is not renamed to a hidden name
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
    return fuse_get_context()->private_data;
}

int FsGetAttr(const char *path, struct stat *st, fuse_file_info *fi) { return Fs().GetAttr(path, st, fi ? fi->fh : 0); }

int FsReadDir(const char *path, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *, fuse_readdir_flags) {
    return Fs().ReadDir(path, [&](const std::string &name) { filler(buf, name.c_str(), nullptr, 0, fuse_fill_dir_flags{}); });
}

int FsOpen(const char *path, fuse_file_info *fi) {
    bool direct = false;
    int rc = Fs().Open(path, fi->flags, &fi->fh, &direct);
    fi->direct_io = direct ? 1 : 0;
    return rc;
}

int FsCreate(const char *path, mode_t mode, fuse_file_info *fi) {
    fi->direct_io = 1;  // as every open file: its bytes are the handle's
    return Fs().Create(path, mode, &fi->fh);
}
int FsRead(const char *, char *buf, size_t size, off_t offset, fuse_file_info *fi) {
    return Fs().Read(fi->fh, buf, size, offset);
}
int FsWrite(const char *, const char *buf, size_t size, off_t offset, fuse_file_info *fi) {
    return Fs().Write(fi->fh, buf, size, offset);
}
int FsFlush(const char *, fuse_file_info *fi) { return Fs().Flush(fi->fh); }
int FsRelease(const char *, fuse_file_info *fi) { return Fs().Release(fi->fh); }
int FsFsync(const char *, int, fuse_file_info *fi) { return Fs().Flush(fi->fh); }
int FsTruncate(const char *path, off_t size, fuse_file_info *fi) {
    return Fs().Truncate(path, size, fi ? &fi->fh : nullptr);
}
int FsUnlink(const char *path) { return Fs().Unlink(path); }
int FsMkdir(const char *path, mode_t) { return Fs().MakeDir(path); }
int FsRmdir(const char *path) { return Fs().RemoveDir(path); }
int FsRename(const char *from, const char *to, unsigned int flags) { return Fs().Rename(from, to, flags); }
int FsChmod(const char *path, mode_t mode, fuse_file_info *fi) { return Fs().Chmod(path, mode, fi ? &fi->fh : nullptr); }
int FsChown(const char *path, uid_t uid, gid_t gid, fuse_file_info *) { return Fs().Chown(path, uid, gid); }
int FsUtimens(const char *path, const struct timespec *, fuse_file_info *) { return Fs().Utimens(path); }
int FsStatFs(const char *path, struct statvfs *st) { return Fs().StatFs(path, st); }

fuse_operations MakeOperations() {
    fuse_operations ops{};
    ops.init = FsInit;
    ops.getattr = FsGetAttr;
    ops.readdir = FsReadDir;
    ops.open = FsOpen;
    ops.create = FsCreate;
    ops.read = FsRead;
    ops.write = FsWrite;
    ops.flush = FsFlush;
    ops.release = FsRelease;
    ops.fsync = FsFsync;
    ops.truncate = FsTruncate;
    ops.unlink = FsUnlink;
    ops.mkdir = FsMkdir;
    ops.rmdir = FsRmdir;
    ops.rename = FsRename;
    ops.chmod = FsChmod;
    ops.chown = FsChown;
    ops.utimens = FsUtimens;
    ops.statfs = FsStatFs;
    return ops;
}

}  // namespace

const fuse_operations &BusFileSystem::Operations() {
    static const fuse_operations ops = MakeOperations();
    return ops;
}

}  // namespace zumf_tool
