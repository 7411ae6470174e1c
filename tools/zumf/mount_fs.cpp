// SPDX-License-Identifier: MIT
// The file system of `zumf mount`: a directory per device, its family record, its file structure
// and its raw pages. Every operation is one library session (so other programs get the port
// between operations), serialized by one lock. New and changed files are held in memory and
// written when they are closed: a new file on the device is whole or absent, a changed one is
// replaced in one step (old or new contents, whatever cuts the write off).
#define FUSE_USE_VERSION 31
#include "mount_fs.h"
#include "name_escape.h"

#include "driver_diagnosis.h"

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
// st_blocks counts 512-byte blocks; a file takes its pages of the device.
constexpr long kStatBlockSize = 512;
constexpr long kDevicePageSize = 32;
// The modes the device can hold: its read-only attribute is the owner's write bit; the rest is
// fixed, as on vfat (chmod to anything else is EPERM).
constexpr mode_t kFileMode = 0644, kReadOnlyFileMode = 0444, kDirectoryMode = 0755;
constexpr mode_t kPermissionBits = 07777;
// Between the directories and the name of a memory file's key: no name holds it.
constexpr char kMemoryNameSeparator = '\x1F';

blkcnt_t BlocksOfPages(long pages) { return (pages * kDevicePageSize + kStatBlockSize - 1) / kStatBlockSize; }
// The pages a file of this many bytes takes once written (28 bytes each, at least one).
long PagesFor(size_t bytes) { return std::max<long>(1, (static_cast<long>(bytes) + kBytesPerPage - 1) / kBytesPerPage); }

struct timespec Now() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// An errno decided by the file system itself, thrown out of a device operation.
struct Errno {
    int value;
};

// A name without an extension, or with 127, means a directory: DATA and DATA.127 do, DATA.5 does
// not. The text alone decides, before any look at the device.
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

// Only the listed name is folded to upper case, so an entry stored in lower case is still found,
// but the wanted name must be in upper case already.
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
    // fn runs again from its start after each busy answer, so it must leave nothing half done when
    // the session could not be opened. Any other failure goes straight to the caller, as does a
    // busy one past the deadline. With 10 ms between tries, 5 seconds allow about 500 at most, and
    // the caller's lock is held throughout.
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

// Page 7 gives 007, status page 7 gives status-07. Resolve compares names with this result, so
// listing and lookup agree on one spelling.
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
    std::string memory_key;     // kFile held in memory (a name the device cannot hold)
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
    std::string memory_key;  // a memory file: written to memory_files_ when closed
};

BusFileSystem::BusFileSystem(const Context &ctx, bool read_only)
    : ctx_(ctx), read_only_(read_only), mount_clock_(std::time(nullptr)),
      uid_(getuid()), gid_(getgid()) {}

// Defined here because handles_ owns Handle objects, and destroying them needs the complete type
// above.
BusFileSystem::~BusFileSystem() = default;

void BusFileSystem::Start() {
    // Each operation called from the callbacks takes this lock once, and the helpers count on it
    // being held. std::mutex is not recursive, so one such operation must not call another.
    std::lock_guard<std::mutex> lock(mutex_);
    Scan();
}

// ---- The device list ----------------------------------------------------------------------------

void BusFileSystem::Scan() {
    // The search fills a map of its own and devices_ is replaced only at the end, so a search that
    // fails half way leaves the old list in place.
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
            // The text is built here, in the session already open, and served from memory later. A
            // device without a good family record keeps it empty, and Resolve and ReadDir then
            // leave out device.json.
            Output info(true);
            DescribeDevice(session, rom, info);
            device.info_json = info.JsonText() + "\n";
        }
        found[RomHex(rom)] = device;
        r = QXNext(session.handle(), session.state());
        call = "QXNext";
    }
    if (r < 0) throw Failure::Result(r, ZUMF_LAYER_NET, call, "searching port " + PortText(session.port()));
    // Pointers into the old devices_ are no longer good after this; Resolve therefore scans before
    // it takes its reference.
    devices_ = found;
    scanned_ = Clock::now();
    scanned_once_ = true;
}

void BusFileSystem::ScanIfStale(bool force) {
    if (!force && scanned_once_ && Clock::now() - scanned_ < kFreshFor) return;
    // A failed search sets scanned_ too, so a bus in trouble is searched at most once per
    // kFreshFor and not by every lookup of an unknown name.
    try {
        RetryWhileBusy([this] { Scan(); });
    } catch (const std::exception &) {
        // The list stays as it was; operations on a device that went away report ENODEV.
        scanned_ = Clock::now();
    }
}

// ---- Looking things up ------------------------------------------------------------------------------

std::string BusFileSystem::PendingKey(const RomCode &rom, const DevicePath &path) const {
    // The key is the ROM code, a bar, the directories and the leaf, so two devices can hold
    // pending files of the same name. Names go in as parsed, not as typed, so spellings that parse
    // to the same name lead to the same key.
    std::string key = RomHex(rom) + "|";
    for (const DeviceName &dir : path.dirs) key += dir.Text();
    return key + path.leaf.Text();
}

std::string BusFileSystem::MemoryKey(const RomCode &rom, const std::vector<DeviceName> &dirs,
                                     const std::string &name) const {
    DevicePath where;
    where.dirs = dirs;
    return RomHex(rom) + "|M" + where.Text() + kMemoryNameSeparator + name;
}

std::string BusFileSystem::TimesKey(const RomCode &rom, const DevicePath &path) const {
    return RomHex(rom) + "|T" + path.Text();
}

BusFileSystem::Times BusFileSystem::TimesOf(const std::string &key) const {
    auto it = times_.find(key);
    if (it != times_.end()) return it->second;
    Times start;
    start.access.tv_sec = start.modification.tv_sec = mount_clock_;
    return start;
}

long BusFileSystem::MemoryBytes(const std::string &rom, const std::string &except_key) const {
    long bytes = 0;
    const std::string prefix = rom + "|M";
    for (auto it = memory_files_.lower_bound(prefix);
         it != memory_files_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        if (it->first != except_key) bytes += static_cast<long>(it->second.data.size());
    return bytes;
}

void BusFileSystem::Forget(const RomCode &rom) {
    // cache_ is ordered, so the entries of one device lie together: lower_bound finds the first,
    // and the loop erases until the prefix no longer fits. That covers listings (|D) and file
    // contents (|F) alike.
    const std::string prefix = RomHex(rom) + "|";
    for (auto it = cache_.lower_bound(prefix); it != cache_.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = cache_.erase(it);
}

template <typename T>
int BusFileSystem::CachedRead(Device &device, const std::string &key, T Cached::*field,
                              const std::function<T(FileDevice &)> &read, T *value) {
    // field picks the member of Cached to use. Listing and FileBytes build keys with different
    // letters, so an entry is read through the same member that filled it. Failures are not
    // stored, and the next request asks the device again.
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

bool BusFileSystem::Formatted(Device &device) { return FilesState(device) == 0; }

int BusFileSystem::FilesState(Device &device) {
    if (!HasPages(device.family)) return -ENOMEDIUM;
    std::vector<Listed> entries;
    return Listing(device, {}, &entries);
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
    if (ParseComponent(leaf, directory, &name) != 0) {
        // No name of the device: perhaps a file held in memory.
        const std::string key = MemoryKey(device.rom, place->path.dirs, leaf);
        if (memory_files_.count(key) == 0) return -ENOENT;
        place->kind = Place::kFile;
        place->memory_key = key;
        return 0;
    }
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
    if (area == kFilesName) {
        // Missing only where there is no file structure; a device that cannot be read says so.
        const int state = FilesState(device);
        if (state == -ENOMEDIUM) return -ENOENT;
        if (state != 0) return state;
        return ResolveFiles(device, std::vector<std::string>(parts.begin() + 2, parts.end()), place);
    }
    return -ENOENT;
}

// ---- Sessions and errors ------------------------------------------------------------------------------

int BusFileSystem::WithDevice(const Device &device, const std::function<void(FileDevice &)> &operation) {
    try {
        // Each try opens a new session in d and ends it with the lambda, so the port is free again
        // before a handler below runs; ErrnoOf depends on this to open a session of its own.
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
    // Done after a failure too, because a change that stopped part way may have altered the
    // device.
    Forget(rom);
    return rc;
}

int BusFileSystem::ErrnoOf(const Failure &failure, const Device &device) {
    if (!failure.has_code) return failure.exit_code == kExitUsage ? EINVAL : EIO;
    // A program job that failed because the port's driver cannot give programming pulses (the
    // serial line): the device is read-only on this port.
    if (IsEprom(device.family) && failure.layer == ZUMF_LAYER_FILE && failure.code == ZUMF_FS_NOT_ALLOWED) {
        try {
            if (!DriverHasEntry(ResolvePort(ctx_.port).type, "QXProgramPulse")) return EROFS;
        } catch (const std::exception &) {
        }
    }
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
    // Told apart already: no file structure, or no such device on the bus.
    const std::string diagnosis = failure.extra.value("diagnosis", "");
    if (diagnosis == "unformatted") return ENOMEDIUM;
    if (diagnosis == "absent") return ENODEV;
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
    auto set_times = [st](const Times &t) {
        st->st_atim = t.access;
        st->st_mtim = st->st_ctim = t.modification;
    };
    auto open = handles_.find(fh);
    if (fh != 0 && open != handles_.end() && open->second->file) {
        Handle &h = *open->second;
        st->st_mode = S_IFREG | (h.make_read_only ? kReadOnlyFileMode : kFileMode);
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(h.data.size());
        st->st_blocks = BlocksOfPages(PagesFor(h.data.size()));
        if (!h.memory_key.empty()) {
            auto memory = memory_files_.find(h.memory_key);
            if (memory != memory_files_.end()) {
                set_times(memory->second.times);
                st->st_mode = S_IFREG | memory->second.mode;
            }
        } else if (auto device = devices_.find(h.rom); device != devices_.end()) {
            set_times(TimesOf(TimesKey(device->second.rom, h.path)));
        }
        return 0;
    }
    Place place;
    int rc = Resolve(path, &place);
    if (rc != 0) return rc;
    const mode_t read_only_file = S_IFREG | 0444;
    switch (place.kind) {
        case Place::kRoot:
        case Place::kDevice:
        case Place::kPagesDir:
            st->st_mode = S_IFDIR | kDirectoryMode;
            st->st_nlink = 2;
            return 0;
        case Place::kFilesDir:
            set_times(TimesOf(TimesKey(place.device->rom, place.path)));
            st->st_mode = S_IFDIR | kDirectoryMode;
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
            if (!place.memory_key.empty()) {
                const MemoryFile &memory = memory_files_.at(place.memory_key);
                st->st_mode = S_IFREG | memory.mode;
                st->st_size = static_cast<off_t>(memory.data.size());
                st->st_blocks = BlocksOfPages(PagesFor(memory.data.size()));
                set_times(memory.times);
                return 0;
            }
            set_times(TimesOf(TimesKey(place.device->rom, place.path)));
            if (place.pending) {
                st->st_mode = S_IFREG | (place.pending->make_read_only ? kReadOnlyFileMode : kFileMode);
                st->st_size = static_cast<off_t>(place.pending->data.size());
                st->st_blocks = BlocksOfPages(PagesFor(place.pending->data.size()));
                return 0;
            }
            st->st_mode = S_IFREG | ((place.entry.attribute & kAttributeReadOnly) ? kReadOnlyFileMode : kFileMode);
            std::vector<uint8_t> bytes;
            rc = FileBytes(*place.device, place.path, &bytes);
            if (rc != 0) return rc;
            st->st_size = static_cast<off_t>(bytes.size());
            st->st_blocks = BlocksOfPages(place.entry.pages);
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
            const std::string memory_prefix = MemoryKey(place.device->rom, place.path.dirs, "");
            for (auto it = memory_files_.lower_bound(memory_prefix);
                 it != memory_files_.end() && it->first.compare(0, memory_prefix.size(), memory_prefix) == 0; ++it)
                fill(it->first.substr(memory_prefix.size()));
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
            if (!place.memory_key.empty()) {
                MemoryFile &memory = memory_files_.at(place.memory_key);
                handle->file = true;
                handle->memory_key = place.memory_key;
                if (writing) {
                    if (read_only_) return -EROFS;
                    if (!(memory.mode & S_IWUSR)) return -EACCES;
                    handle->writable = true;
                    handle->space = memory.space;
                    if (flags & O_TRUNC) handle->dirty = true;
                    else handle->data = memory.data;
                } else {
                    handle->data = memory.data;
                }
                *direct_io = true;
                break;
            }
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
    if (ParseComponent(place.leaf, false, &name) != 0) return CreateInMemory(place, mode, fh);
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

int BusFileSystem::CreateInMemory(Place &place, mode_t mode, uint64_t *fh) {
    MemoryFile memory;
    memory.mode = mode & kPermissionBits;
    memory.times.access = memory.times.modification = Now();
    // Bounded by what the device could take: the file is meant to go there.
    int rc = WithDevice(*place.device, [&](FileDevice &d) { memory.space = NewFileRoom(d, place.path.dirs, true); });
    if (rc != 0) return rc;
    auto handle = std::make_unique<Handle>();
    handle->rom = RomHex(place.device->rom);
    handle->file = handle->writable = true;
    handle->path = place.path;
    handle->memory_key = MemoryKey(place.device->rom, place.path.dirs, place.leaf);
    handle->space = memory.space;
    memory_files_[handle->memory_key] = std::move(memory);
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
    // An offset at or past the end gives 0 bytes, which means end of file. With 40 bytes of data,
    // a read of 100 at offset 30 returns 10.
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
    const long held = h.memory_key.empty() ? 0 : MemoryBytes(h.rom, h.memory_key);
    if (static_cast<long>(end) + held > h.space) {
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
    if (!h.memory_key.empty()) {
        auto memory = memory_files_.find(h.memory_key);
        if (memory == memory_files_.end()) return 0;  // renamed or removed while open
        memory->second.data = h.data;
        memory->second.times.modification = Now();
        return 0;
    }
    auto device = devices_.find(h.rom);
    if (device == devices_.end()) return -ENODEV;
    const int rc = ChangeDevice(device->second, [&](FileDevice &d) {
        // A rewrite replaces the file in one step: a cut leaves the old contents or the new.
        PutFile(d, h.path, h.data, !h.created);
        if (h.make_read_only) SetAttribute(d, h.path, "ro");
    });
    if (rc == 0) {
        Times &times = times_[TimesKey(device->second.rom, h.path)];
        times.modification = Now();
        if (times.access.tv_sec == 0) times.access = times.modification;
    }
    return rc;
}

int BusFileSystem::Flush(uint64_t fh) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(fh);
    if (it == handles_.end()) return -EBADF;
    Handle &h = *it->second;
    // The kernel sends a flush for each close of a descriptor, so after dup or fork more than one
    // can come for one open, and FsFsync lands here too. A second call finds dirty false and
    // writes nothing. Write errors are returned from here because the result of release does not
    // reach the program.
    if (h.error || !h.dirty || h.unlinked) {
        if (!h.pending_key.empty()) pending_.erase(h.pending_key);
        h.pending_key.clear();
        return h.error ? -h.error : 0;
    }
    int rc = Commit(h);
    // Cleared even if Commit failed: the write is not tried again, and the error kept below goes
    // back to each later flush.
    h.dirty = false;
    if (!h.pending_key.empty()) pending_.erase(h.pending_key);
    h.pending_key.clear();
    if (rc != 0) {
        h.error = -rc;
        return rc;
    }
    // The file is now on the device: a later write through this handle must replace it, not create
    // it a second time.
    h.created = false;
    return 0;
}

int BusFileSystem::Release(uint64_t fh) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(fh);
    if (it == handles_.end()) return -EBADF;
    // Nothing is written here. The entry goes before the handle it points to, or a later lookup
    // would follow a dead pointer.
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
    if (!place.memory_key.empty()) {
        MemoryFile &memory = memory_files_.at(place.memory_key);
        if (!(memory.mode & S_IWUSR)) return -EACCES;
        if (size + MemoryBytes(RomHex(place.device->rom), place.memory_key) > memory.space) return -ENOSPC;
        memory.data.resize(static_cast<size_t>(size), 0);
        memory.times.modification = Now();
        return 0;
    }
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
    if (!place.memory_key.empty()) {
        memory_files_.erase(place.memory_key);
        return 0;
    }
    if (place.pending) {
        place.pending->unlinked = true;
        pending_.erase(place.pending->pending_key);
        place.pending->pending_key.clear();
        return 0;
    }
    if (place.entry.attribute & kAttributeReadOnly) return -EACCES;
    rc = ChangeDevice(*place.device, [&](FileDevice &d) {
        RemoveFile(d, place.path);
    });
    if (rc == 0) times_.erase(TimesKey(place.device->rom, place.path));
    return rc;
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
    // Resolve puts the directory itself last in dirs, while RemoveDirectory takes it as the leaf
    // below its parents: A/B becomes dirs {A} and leaf B.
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
#ifdef RENAME_NOREPLACE
    if (target_exists && (flags & RENAME_NOREPLACE)) return -EEXIST;
#endif
    if (!source.memory_key.empty()) return RenameFromMemory(source, target, target_exists, SplitPath(to).back());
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
        if (target.pending) return -EBUSY;
        if (target.entry.attribute & kAttributeReadOnly) return -EACCES;
    }
    if (source.entry.attribute & kAttributeReadOnly) return -EACCES;
    DevicePath moved_to = source.path;
    moved_to.leaf = new_name;
    rc = ChangeDevice(*source.device, [&](FileDevice &d) {
        if (target_exists) {
            // The target takes the source's contents in one step, then the source goes: a cut
            // leaves the target old or new, never missing.
            PutFile(d, target.path, ReadDeviceFile(d, source.path), true);
            RemoveFile(d, source.path);
            return;
        }
        RenameFile(d, source.path, new_name);
    });
    if (rc == 0) {
        const std::string from_key = TimesKey(source.device->rom, source.path);
        const Times times = TimesOf(from_key);
        times_.erase(from_key);
        times_[TimesKey(source.device->rom, target_exists ? target.path : moved_to)] = times;
    }
    return rc;
}

int BusFileSystem::RenameFromMemory(Place &source, Place &target, bool target_exists, const std::string &to_leaf) {
    if (!target.device || target.device != source.device) return -EXDEV;
    Device &device = *source.device;
    auto memory = memory_files_.find(source.memory_key);
    if (target_exists && target.kind != Place::kFile) return -EISDIR;
    if (!target_exists && !target.parent_exists) return -ENOENT;
    DeviceName name;
    const bool device_name = target_exists ? target.memory_key.empty() : ParseComponent(to_leaf, false, &name) == 0;
    if (!device_name) {
        // From one name the device cannot hold to another: the file stays in memory.
        const std::string key =
            target_exists ? target.memory_key : MemoryKey(device.rom, target.path.dirs, to_leaf);
        if (key == source.memory_key) return 0;
        MemoryFile moved = std::move(memory->second);
        memory_files_.erase(memory);
        memory_files_[key] = std::move(moved);
        return 0;
    }
    // Onto a name the device holds: the file is written there now, replacing one that is there
    // in one step (a cut leaves the old contents or the new).
    DevicePath destination = target.path;
    if (!target_exists) {
        destination.leaf = name;
        destination.has_leaf = true;
    } else {
        if (target.pending) return -EBUSY;
        if (target.entry.attribute & kAttributeReadOnly) return -EACCES;
    }
    const MemoryFile &file = memory->second;
    const int rc = ChangeDevice(device, [&](FileDevice &d) {
        PutFile(d, destination, file.data, target_exists);
        if (!(file.mode & S_IWUSR)) SetAttribute(d, destination, "ro");
    });
    if (rc != 0) return rc;
    times_[TimesKey(device.rom, destination)] = file.times;
    memory_files_.erase(memory);
    return 0;
}

int BusFileSystem::Chmod(const std::string &path, mode_t mode, const uint64_t *fh) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_only_) return -EROFS;
    // A file on the device holds only its read-only attribute, the owner's write bit: 0644 or
    // 0444. Any other mode would be lost, so it is refused, as vfat refuses it. A file still being
    // written (install sets the mode it was created with on the open file) and a file in memory
    // take any mode; the owner's write bit is what reaches the device.
    const mode_t wanted = mode & kPermissionBits;
    const bool file_mode = wanted == kFileMode || wanted == kReadOnlyFileMode;
    const bool want_read_only = (wanted & S_IWUSR) == 0;
    if (fh) {
        auto it = handles_.find(*fh);
        if (it != handles_.end() && !it->second->memory_key.empty()) {
            auto memory = memory_files_.find(it->second->memory_key);
            if (memory != memory_files_.end()) memory->second.mode = wanted;
            return 0;
        }
        // A file open for writing takes the attribute when it is written at close.
        if (it != handles_.end() && it->second->writable && !it->second->error) {
            Handle &h = *it->second;
            h.make_read_only = want_read_only;
            h.dirty = true;
            return 0;
        }
    }
    Place place;
    int rc = Resolve(path, &place);
    if (rc != 0) return rc;
    // A directory keeps the mode it shows.
    if (place.kind != Place::kFile)
        return (place.kind != Place::kInfo && place.kind != Place::kPage && wanted == kDirectoryMode) ? 0 : -EPERM;
    if (!place.memory_key.empty()) {
        memory_files_.at(place.memory_key).mode = wanted;
        return 0;
    }
    if (place.pending) {
        place.pending->make_read_only = want_read_only;
        return 0;
    }
    if (!file_mode) return -EPERM;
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
    // An id of -1 means leave it as it is. Owners are not stored, so only a call that changes
    // nothing succeeds.
    const bool same = (uid == static_cast<uid_t>(-1) || uid == uid_) && (gid == static_cast<gid_t>(-1) || gid == gid_);
    return same ? 0 : -EPERM;
}

int BusFileSystem::Utimens(const std::string &path, const struct timespec times[2], const uint64_t *fh) {
    // The device stores no times: the mount keeps the ones a program sets (touch, cp -p, rsync)
    // while it runs.
    std::lock_guard<std::mutex> lock(mutex_);
    const struct timespec now = Now();
    auto apply = [&](Times *t) {
        struct timespec *fields[2] = {&t->access, &t->modification};
        for (int i = 0; i < 2; ++i) {
            if (times && times[i].tv_nsec == UTIME_OMIT) continue;
            *fields[i] = (!times || times[i].tv_nsec == UTIME_NOW) ? now : times[i];
        }
    };
    if (fh) {
        auto it = handles_.find(*fh);
        if (it != handles_.end() && !it->second->memory_key.empty()) {
            auto memory = memory_files_.find(it->second->memory_key);
            if (memory != memory_files_.end()) apply(&memory->second.times);
            return 0;
        }
    }
    Place place;
    const int rc = Resolve(path, &place);
    if (rc != 0) return rc;
    if (!place.memory_key.empty()) {
        apply(&memory_files_.at(place.memory_key).times);
        return 0;
    }
    if (place.kind != Place::kFile && place.kind != Place::kFilesDir) return 0;  // shows the mount's start
    const std::string key = TimesKey(place.device->rom, place.path);
    Times t = TimesOf(key);
    apply(&t);
    times_[key] = t;
    return 0;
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
    // With this the O_TRUNC flag comes with open, and Open skips reading the old bytes. Otherwise
    // the kernel sends a separate truncate, which would rewrite the file one more time.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Without write-back caching data reaches Write during the program's own call, so ENOSPC is
    // returned by that call.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
    // libfuse takes the return value as the new private_data, which Fs casts back to the file
    // system; returning null here would break every later callback.
    return fuse_get_context()->private_data;
}

// fi is null when there is no open file to ask about; 0 then tells GetAttr to go by the path.
int FsGetAttr(const char *path, struct stat *st, fuse_file_info *fi) { return Fs().GetAttr(path, st, fi ? fi->fh : 0); }

int FsReadDir(const char *path, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *, fuse_readdir_flags) {
    // Offset 0 hands over the whole listing in one pass, with libfuse doing the buffering; the
    // null stat leaves the attributes to getattr.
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
int FsUtimens(const char *path, const struct timespec times[2], fuse_file_info *fi) {
    return Fs().Utimens(path, times, fi ? &fi->fh : nullptr);
}
int FsStatFs(const char *path, struct statvfs *st) { return Fs().StatFs(path, st); }

fuse_operations MakeOperations() {
    // Value-initialized, so operations not set below stay null and libfuse answers for them
    // itself.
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
