// SPDX-License-Identifier: MIT
#include "simulator.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "device_models.h"
#include "portability.h"

namespace skeinsim {

namespace {

// Serves numbered ports from one shared object, each call under mutex_. A typical call finds its
// port by handle, ends a running pull-up, drives the bus, records events, saves changed devices
// and then waits out the bus time. Calls that start with a reset first pick up changes other
// processes made to the bus file. A session holds the port's lock file throughout, while the edit
// lock is taken for each load or save. Once a save fails, save_error stays set and the bus reads
// as empty until the session ends.
constexpr int32_t kSessionCounterMask = 0x7FFFFF;  // keeps handles positive
// The shortest time between two flushes to disk during a session; saves in between are written but
// not synced.
constexpr std::chrono::seconds kSyncInterval{1};

// A handle holds the session number from bit 8 up, the port type in bits 4 to 7 and the port
// number in bits 0 to 3. 0x153 is session 1, type 5, port 3.
int PortNumberOf(int32_t handle) { return handle & 0x0F; }

void Complain(const std::string &message) { std::fprintf(stderr, "%s\n", message.c_str()); }

// Advisory lock on bus<N>.lock beside the bus file; -1 when another session (here or elsewhere)
// holds it, -2 when the lock file cannot be opened, kNoLock when it is missing in a folder that
// this process may not write: nothing can be saved there, so the session only reads and needs no
// lock (a save it tries fails and empties its bus).
constexpr int kNoLock = -3;

int LockPort(int port_number) {
    std::string dir = BusDirectory();
    std::error_code ec;
    // An error here is not examined: if the folder is missing afterwards, opening the lock file
    // fails with ENOENT.
    std::filesystem::create_directories(dir, ec);
    std::string path = dir + "/bus" + std::to_string(port_number) + ".lock";
    int fd = os::OpenLockFile(path);
    if (fd < 0) {
        if (errno == EACCES || errno == EROFS || errno == ENOENT) return kNoLock;
        Complain(path + ":0: cannot open lock file: " + std::strerror(errno));
        return -2;
    }
    if (!os::TryLock(fd)) {
        os::CloseFile(fd);
        return -1;
    }
    return fd;
}

// A forked child shares the parent's lock (same open file): only the process that took it unlocks,
// a child just drops its copy.
void UnlockPort(int fd, int owner) {
    // Covers kNoLock as well, where the session has no descriptor.
    if (fd < 0) return;
    if (owner == os::ProcessId()) os::Unlock(fd);
    os::CloseFile(fd);
}

}  // namespace

Simulator &Simulator::Instance() {
    static Simulator simulator;
    return simulator;
}

Simulator::Port *Simulator::Find(int32_t handle) {
    if (handle <= 0) return nullptr;
    Port &port = ports_[static_cast<size_t>(PortNumberOf(handle))];
    // The whole handle must match, not just the port. After session 0x153 ends and the port is
    // opened again as 0x253, the old handle finds nothing.
    return port.open && port.handle == handle ? &port : nullptr;
}

uint64_t Simulator::SlotNs(const Port &port) const {
    return port.bus.speed() == Speed::kOverdrive ? bus_time::kSlotOverdriveNs : bus_time::kSlotNormalNs;
}

void Simulator::Record(Port &port, SkeinSimEventKind kind, uint8_t via, uint32_t written, uint32_t read,
                       uint64_t duration) {
    SkeinSimEvent event{};
    event.kind = static_cast<uint8_t>(kind);
    event.speed = static_cast<uint8_t>(port.bus.speed());
    event.via = via;
    event.port = static_cast<uint8_t>(PortNumberOf(port.handle));
    // Events of one call share this number, so a block can be told from single bytes in the trace.
    event.block = call_;
    event.written = written;
    event.read = read;
    event.duration_ns = duration;
    trace_.Record(event);
    // The pull-up's duration is wall-clock time already.
    if (port.real_time && kind != SKEINSIM_EVENT_PULLUP) port.owed_ns += duration;
}

// Any other traffic ends the strong pull-up, as an adapter returns to the normal pull-up when it
// next drives the line.
void Simulator::EndPullup(Port &port) {
    if (!port.pullup) return;
    // The flag is cleared before the bus is told, so a second call does nothing and the pull-up is
    // recorded once.
    port.pullup = false;
    auto elapsed = std::chrono::steady_clock::now() - port.pullup_start;
    uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    Record(port, SKEINSIM_EVENT_PULLUP, SKEINSIM_VIA_TOUCH, 0, 0, ns);
    port.bus.Pullup(false, ns);
}

bool Simulator::SaveChanges(Port &port) {
    if (port.save_error) return false;
    // Fills port.changed with the positions of the devices that changed; without changes no lock
    // is taken and the file is not touched.
    if (!port.bus.TakeChanged(&port.changed)) return true;
    const auto &devices = port.bus.devices();
    const size_t n = port.file.devices.size();
    std::string error;
    auto failed = [&](const std::string &message) {
        // save_error must not be 0 after a failure, so an unset errno becomes EIO.
        port.save_error = errno ? errno : EIO;
        Complain(message + " (the change is lost; the bus reads as empty until the session ends)");
        return false;
    };
    BusEditGuard edit(*port.edit_lock);
    if (!edit.Lock(&error)) {
        // The lock failure has to reach failed through errno, which becomes the session's
        // save_error.
        errno = EBUSY;
        return failed(error);
    }
    // Compared while the edit lock is held, so no other holder of that lock can change the file
    // between this test and the save.
    if (port.reload_pending || os::StampOf(port.path) != port.stamp) {
        // Another process changed the file since this session last read or wrote it.
        std::vector<DeviceRecord> before;
        std::vector<size_t> stored;
        for (size_t i : port.changed) {
            if (i >= n || i >= devices.size()) continue;
            // The record is copied before Store overwrites it. The merge needs the old state to
            // tell what this session changed.
            before.push_back(port.file.devices[i]);
            devices[i]->Store(&port.file.devices[i]);
            stored.push_back(i);
        }
        // Cleared so that an older error is not reported as the cause. A failure that sets no
        // errno, such as unusable file content, then becomes EINVAL.
        errno = 0;
        if (!SaveMerged(port, stored, before, &error)) {
            if (errno == 0) errno = EINVAL;
            return failed(error);
        }
    } else {
        if (port.entries.size() != n) {
            // First save of the session: every record as its device stores it (models may normalise
            // their keys on load); later saves redo only the devices that changed.
            port.entries.assign(n, DeviceEntryText());
            for (size_t i = 0; i < n; ++i) {
                if (i < devices.size()) devices[i]->Store(&port.file.devices[i]);
                port.entries[i].Update(port.file.devices[i]);
            }
        } else {
            for (size_t i : port.changed) {
                if (i >= n || i >= devices.size()) continue;
                devices[i]->Store(&port.file.devices[i]);
                port.entries[i].Update(port.file.devices[i]);
            }
        }
        if (!SaveBusFileEntries(port.path, port.entries, port.file.extra, &error, true)) return failed(error);
    }
    // Taken while the edit lock is still held, so this session's own write is not mistaken for a
    // foreign change at the next reset.
    port.stamp = os::StampOf(port.path);
    port.unsynced = true;
    if (std::chrono::steady_clock::now() - port.synced_at >= kSyncInterval) SyncSaves(port);
    // The sync just above can fail too, and then the call must report it although the write
    // succeeded.
    return port.save_error == 0;
}

void Simulator::SyncSaves(Port &port) {
    // After an error nothing more is synced. EndSession calls this again to flush what the
    // interval held back.
    if (!port.unsynced || port.save_error) return;
    std::string error;
    if (!SyncBusFile(port.path, &error)) {
        port.save_error = errno ? errno : EIO;
        Complain(error + " (the bus reads as empty until the session ends)");
        return;
    }
    port.unsynced = false;
    port.synced_at = std::chrono::steady_clock::now();
}

bool Simulator::SaveMerged(Port &port, const std::vector<size_t> &changed, const std::vector<DeviceRecord> &before,
                           std::string *error) {
    BusFileData theirs;
    // A missing file is no error: theirs stays empty and none of this session's devices finds a
    // match.
    if (os::StampOf(port.path).exists && !LoadBusFile(port.path, &theirs, error)) {
        *error += " (changed by another process during the session; left as it is)";
        return false;
    }
    std::map<RomBytes, DeviceRecord *> by_rom;
    // The pointers lead into theirs.devices, which must not grow or shrink until the merge is
    // done.
    for (DeviceRecord &record : theirs.devices) by_rom[record.rom] = &record;
    // A device the other process removed stays removed.
    for (size_t k = 0; k < changed.size(); ++k) {
        const DeviceRecord &ours = port.file.devices[changed[k]];
        auto it = by_rom.find(ours.rom);
        // A three-way merge: the record before this session's change, the record after it, and the
        // other process's record, which receives the result.
        if (it != by_rom.end()) MergeDeviceChanges(before[k], ours, it->second);
    }
    if (!SaveBusFile(port.path, theirs, error)) return false;
    // The devices follow the merged file at the next reset.
    port.reload_pending = true;
    return true;
}

// Called only right before a reset, so the devices are not exchanged in the middle of an exchange
// with the master.
void Simulator::ReloadIfChanged(Port &port) {
    if (port.save_error) return;  // the bus reads as empty for the rest of the session
    if (!port.reload_pending) {
        const os::FileStamp stamp = os::StampOf(port.path);
        // A cheap test without the lock, as this runs at every such reset. A file that already
        // failed to load is left alone until its stamp changes.
        if (stamp == port.stamp || (port.bad_stamp && stamp == *port.bad_stamp)) return;
    }
    std::string error;
    BusEditGuard edit(*port.edit_lock);
    if (!edit.Lock(&error)) {
        Complain(error);
        return;
    }
    // The file may have changed while this call waited for the lock. This stamp belongs to the
    // content that is loaded below.
    const os::FileStamp stamp = os::StampOf(port.path);
    if (!port.reload_pending && stamp == port.stamp) return;
    // Applies to a pending reload as well; otherwise each reset would parse the same bad file and
    // complain again.
    if (port.bad_stamp && stamp == *port.bad_stamp) return;
    if (!Reload(port, &error)) {
        // The devices stay as they were; saves merge into the file and leave what it holds.
        Complain(error);
        // port.stamp keeps its old value, so SaveChanges still sees a foreign change and takes the
        // merging path.
        port.bad_stamp = stamp;
        return;
    }
    port.stamp = stamp;
    port.bad_stamp.reset();
    port.reload_pending = false;
}

bool Simulator::Reload(Port &port, std::string *error) {
    BusFileData file;
    if (os::StampOf(port.path).exists && !LoadBusFile(port.path, &file, error)) return false;
    // Devices whose record did not change, or only their alarm, stay as they are (scratchpads,
    // counters of the session); the others are made afresh. Nothing changes when a record does not
    // fit its model.
    std::map<RomBytes, size_t> live;
    for (size_t i = 0; i < port.file.devices.size() && i < port.bus.devices().size(); ++i)
        live[port.file.devices[i].rom] = i;
    std::vector<std::unique_ptr<Device>> fresh(file.devices.size());
    // SIZE_MAX marks a device that is made afresh; other values are positions in the old device
    // list.
    std::vector<size_t> kept(file.devices.size(), SIZE_MAX);
    for (size_t j = 0; j < file.devices.size(); ++j) {
        const DeviceRecord &record = file.devices[j];
        auto it = live.find(record.rom);
        if (it != live.end()) {
            DeviceRecord was = port.file.devices[it->second];
            // The alarm is made equal before comparing, so a record that differs only there keeps
            // its device and gets the new alarm below.
            was.alarm = record.alarm;
            if (SameDeviceState(was, record)) {
                kept[j] = it->second;
                continue;
            }
        }
        std::string why;
        fresh[j] = CreateDevice(record, &why);
        if (!fresh[j]) {
            *error = port.path + ":" + std::to_string(record.line) + ": device " + RomToHex(record.rom) + ": " + why;
            return false;
        }
    }
    // Whatever can be refused has been checked by now. An earlier return leaves the bus and
    // port.file untouched.
    std::vector<std::unique_ptr<Device>> old = port.bus.TakeDevices();
    for (size_t j = 0; j < file.devices.size(); ++j) {
        if (kept[j] == SIZE_MAX) {
            port.bus.Add(std::move(fresh[j]));
            continue;
        }
        old[kept[j]]->set_alarm(file.devices[j].alarm);
        // Devices are added in the order of the file, because SaveChanges pairs device i with
        // record i.
        port.bus.Add(std::move(old[kept[j]]));
    }
    port.file = std::move(file);
    // The cached texts belong to the old records. Emptying them makes the next plain save build
    // every entry again.
    port.entries.clear();
    port.real_time = RealTime(port.file);
    return true;
}

Simulator::Pacer::~Pacer() {
    // A sleep may end early where the system's timer is coarse (Windows): wait on until it is over.
    if (!set_) return;
    for (auto now = std::chrono::steady_clock::now(); now < until_; now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(until_ - now);
}

void Simulator::Pace(Port &port, Pacer &pacer) {
    const uint64_t owed = port.owed_ns;
    // Cleared before the early return, so time gathered while the port is not in real time is not
    // charged later.
    port.owed_ns = 0;
    if (!port.real_time || owed == 0) return;
    // Calls that follow each other at once keep to one schedule, so the overshoot of each wait (tens
    // of microseconds) does not add up: a whole operation takes its bus time, not 1.7 times it.
    constexpr auto kScheduleSlack = std::chrono::microseconds(500);
    const auto now = std::chrono::steady_clock::now();
    // With due at 1000 microseconds, now at 1030 and 560 owed, the new due time is 1560, not 1590.
    // With now at 2000 the schedule starts over and ends at 2560.
    port.due = (now <= port.due + kScheduleSlack ? port.due : now) + std::chrono::nanoseconds(owed);
    pacer.Until(port.due);
}

int32_t Simulator::StartSession(int port_number, int port_type) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The type must fit the four bits it gets in the handle.
    if (port_number < 0 || port_number >= kPortCount || port_type < 0 || port_type > 15) return result::kStartFailed;
    Port &port = ports_[static_cast<size_t>(port_number)];
    if (port.open) return result::kBusy;
    int fd = LockPort(port_number);
    // Only -1 means that another session has the port. kNoLock goes on without a lock, and other
    // negative values fail the start.
    if (fd == -1) return result::kBusy;
    if (fd < 0 && fd != kNoLock) return result::kStartFailed;

    // The bus file is read afresh: another process or the tool may have changed it.
    std::string path = BusFilePath(port_number);
    // Kept local until the start has succeeded. Moving the pointer into the port later does not
    // move the lock object, so the guard's reference stays valid.
    auto edit_lock = std::make_unique<BusEditLock>(path);
    BusEditGuard edit(*edit_lock);
    std::string lock_error;
    if (!edit.Lock(&lock_error)) {
        Complain(lock_error);
        UnlockPort(fd, os::ProcessId());
        return result::kStartFailed;
    }
    // Done under the edit lock, which SaveChanges also holds while it writes, so a save in
    // progress is not disturbed.
    RemoveUnfinishedSaves(path);
    // Taken before the load, so a change that comes later gives a different stamp and is noticed
    // at the next reset.
    const os::FileStamp stamp = os::StampOf(path);
    // A reload onto an empty bus makes every device of the file afresh.
    port.path = path;
    port.bus.Clear();
    port.file = BusFileData();
    std::string error;
    if (!Reload(port, &error)) {
        Complain(error);
        port.bus.Clear();
        UnlockPort(fd, os::ProcessId());
        return result::kStartFailed;
    }
    // Runs from 1 to 0x7FFFFF and then starts again at 1. It is never 0, so a handle is always
    // above 0.
    sessions_ = (sessions_ % kSessionCounterMask) + 1;
    port.open = true;
    port.handle = static_cast<int32_t>(sessions_ << 8) | ((port_type & 0x0F) << 4) | port_number;
    port.lock_fd = fd;
    port.lock_owner = os::ProcessId();
    port.bus.set_speed(Speed::kNormal);
    port.pullup = false;
    port.edit_lock = std::move(edit_lock);
    port.stamp = stamp;
    port.bad_stamp.reset();
    port.reload_pending = false;
    port.owed_ns = 0;
    port.save_error = 0;
    port.unsynced = false;
    port.synced_at = std::chrono::steady_clock::now();
    const char *delay = std::getenv("SKEINSIM_PULSE_DELAY_US");
    // atoi turns text that is not a number into 0, which means no delay, as does an unset
    // variable.
    port.pulse_delay_us = delay ? std::atoi(delay) : 0;
    return port.handle;
}

int16_t Simulator::EndSession(int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return 0;
    ++call_;
    // The order matters from here on: the save needs the devices and the edit lock, and the port
    // lock is released only after the file is finished, so the next session loads the final state.
    EndPullup(*port);
    SaveChanges(*port);
    SyncSaves(*port);
    RemoveBusFileTemp(port->path);
    port->bus.Clear();
    port->file = BusFileData();
    port->entries.clear();
    port->edit_lock.reset();
    UnlockPort(port->lock_fd, port->lock_owner);
    port->lock_fd = -1;
    port->open = false;
    port->handle = 0;
    return 1;
}

bool Simulator::Valid(int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Find(handle) != nullptr;
}

bool Simulator::ResetLocked(Port &port, uint8_t via) {
    EndPullup(port);
    // After a failed save no device answers the reset, which is how the bus reads as empty.
    bool presence = port.save_error == 0 && port.bus.Reset();
    uint64_t ns = port.bus.speed() == Speed::kOverdrive ? bus_time::kResetOverdriveNs : bus_time::kResetNormalNs;
    Record(port, SKEINSIM_EVENT_RESET, via, 0, presence ? 1 : 0, ns);
    return presence;
}

uint8_t Simulator::ByteLocked(Port &port, uint8_t byte, uint8_t via) {
    EndPullup(port);
    // With no device on the line the master reads back what it wrote, so the byte is returned
    // unchanged. SlotLocked does the same for one bit.
    uint8_t read = port.save_error ? byte : port.bus.Byte(byte);
    Record(port, SKEINSIM_EVENT_BYTE, via, byte, read, 8 * SlotNs(port));
    return read;
}

bool Simulator::SlotLocked(Port &port, bool bit) { return port.save_error ? bit : port.bus.Slot(bit); }

int16_t Simulator::TouchReset(int32_t handle) {
    // Declared before the lock guard and therefore destroyed after it: the wait happens once
    // mutex_ is free, and calls on other ports are not held up.
    Pacer pacer;
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    ++call_;
    // TouchByte, TouchBit and BlockStream do not reload, since they may continue a function a
    // device has already begun.
    ReloadIfChanged(*port);
    bool presence = ResetLocked(*port, SKEINSIM_VIA_TOUCH);
    SaveChanges(*port);
    Pace(*port, pacer);
    return presence ? 1 : 0;
}

int16_t Simulator::TouchByte(int32_t handle, int byte) {
    Pacer pacer;
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    ++call_;
    uint8_t read = ByteLocked(*port, static_cast<uint8_t>(byte), SKEINSIM_VIA_TOUCH);
    SaveChanges(*port);
    Pace(*port, pacer);
    return read;
}

int16_t Simulator::TouchBit(int32_t handle, int bit) {
    Pacer pacer;
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    ++call_;
    EndPullup(*port);
    // Any value other than 0 writes a 1 bit.
    bool written = bit != 0;
    bool read = SlotLocked(*port, written);
    Record(*port, SKEINSIM_EVENT_BIT, SKEINSIM_VIA_TOUCH, written, read, SlotNs(*port));
    SaveChanges(*port);
    Pace(*port, pacer);
    return read ? 1 : 0;
}

int16_t Simulator::BlockStream(int32_t handle, uint8_t *buffer, int length) {
    Pacer pacer;
    std::lock_guard<std::mutex> lock(mutex_);
    if (length > kMaxBlock) return result::kBlockTooLong;
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    ++call_;
    // An empty request or a null buffer causes no traffic, event or save.
    if (length <= 0 || !buffer) return static_cast<int16_t>(length);
    // The buffer is used in place: each byte written is replaced by the byte read in the same
    // slots.
    for (int i = 0; i < length; ++i) buffer[i] = ByteLocked(*port, buffer[i], SKEINSIM_VIA_BLOCK);
    // The bytes read after an unsaved change are not to be trusted: the block fails.
    const bool saved = SaveChanges(*port);
    Pace(*port, pacer);
    if (!saved) return result::kNoDevice;
    return static_cast<int16_t>(length);
}

int16_t Simulator::BlockIO(int32_t handle, uint8_t *buffer, int length) {
    Pacer pacer;
    std::lock_guard<std::mutex> lock(mutex_);
    if (length > kMaxBlock) return result::kBlockTooLong;
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    ++call_;
    ReloadIfChanged(*port);
    bool presence = ResetLocked(*port, SKEINSIM_VIA_BLOCK);
    // Without a presence pulse the buffer keeps the caller's bytes, and the reset's time is still
    // waited out.
    if (!presence) {
        SaveChanges(*port);
        Pace(*port, pacer);
        return result::kNoDevice;
    }
    if (length > 0 && buffer)
        for (int i = 0; i < length; ++i) buffer[i] = ByteLocked(*port, buffer[i], SKEINSIM_VIA_BLOCK);
    // The bytes read after an unsaved change are not to be trusted: the block fails.
    const bool saved = SaveChanges(*port);
    Pace(*port, pacer);
    if (!saved) return result::kNoDevice;
    return static_cast<int16_t>(length);
}

int16_t Simulator::SkeinCom(int32_t handle, int operation, int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    // Reading the speed is not a bus action, so it records nothing and does not advance call_.
    if (operation == 1) return static_cast<int16_t>(port->bus.speed());
    if (operation != 0 || (value != 0 && value != 1)) return result::kNotSupported;
    ++call_;
    port->bus.set_speed(value ? Speed::kOverdrive : Speed::kNormal);
    // Taken after the change, so the event carries the new speed. Its duration is 0 and there is
    // nothing to pace.
    Record(*port, SKEINSIM_EVENT_SPEED, SKEINSIM_VIA_TOUCH, static_cast<uint32_t>(value), static_cast<uint32_t>(value), 0);
    return static_cast<int16_t>(value);
}

int16_t Simulator::SkeinLevel(int32_t handle, int operation, int level, int unused) {
    (void)unused;
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    if (operation != 0 || (level != 0 && level != 1)) return result::kNotSupported;
    ++call_;
    if (level == 1) {
        // Switching on again while the pull-up is active keeps the first start time, so the
        // recorded duration covers the whole period.
        if (!port->pullup) {
            port->pullup = true;
            port->pullup_start = std::chrono::steady_clock::now();
            port->bus.Pullup(true, 0);
        }
    } else {
        EndPullup(*port);
    }
    // Switching the pull-up on can complete a scratchpad copy that was waiting for power, and that
    // change has to be saved here.
    SaveChanges(*port);
    return static_cast<int16_t>(level);
}

int16_t Simulator::ProgramPulse(int32_t handle) {
    Pacer pacer;
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    ++call_;
    EndPullup(*port);
    if (!port->save_error) port->bus.ProgramPulse();
    // This delay is real time and applies whether or not the port runs in real time.
    if (port->pulse_delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(port->pulse_delay_us));
    Record(*port, SKEINSIM_EVENT_PULSE, SKEINSIM_VIA_TOUCH, 0, 0, bus_time::kProgramPulseNs);
    SaveChanges(*port);
    Pace(*port, pacer);
    return 1;
}

int16_t Simulator::AdapterSpec(int32_t handle, void *record, bool native_blocks) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    if (!record) return result::kBadArgument;
    SkeinSimAdapterSpec spec{};
    spec.version = SKEINSIM_ADAPTER_VERSION;
    spec.port_number = static_cast<uint8_t>(PortNumberOf(handle));
    spec.port_type = static_cast<uint8_t>((handle >> 4) & 0x0F);
    spec.speed = static_cast<uint8_t>(port->bus.speed());
    spec.pullup = port->pullup ? 1 : 0;
    spec.native_blocks = native_blocks ? 1 : 0;
    // The field is one byte wide, so larger error numbers are reported as 255 instead of being cut
    // to their low bits.
    spec.save_error = static_cast<uint8_t>(port->save_error > 255 ? 255 : port->save_error);
    spec.devices = static_cast<uint32_t>(port->bus.devices().size());
    // record must have room for a whole SkeinSimAdapterSpec. Copying the bytes puts no demand on
    // its alignment.
    std::memcpy(record, &spec, sizeof spec);
    return 1;
}

// One trace serves all ports, so reading or clearing it takes the same mutex that is held while
// events are recorded.
int32_t Simulator::TraceCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_.Count();
}

int32_t Simulator::TraceGet(int32_t index, SkeinSimEvent *out) {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_.Get(index, out) ? 1 : 0;
}

void Simulator::TraceClear() {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_.Clear();
}

uint64_t Simulator::BusTimeNs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_.BusTimeNs();
}

}  // namespace skeinsim
