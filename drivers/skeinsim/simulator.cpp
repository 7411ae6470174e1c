#include "simulator.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "device_models.h"
#include "portability.h"

namespace skeinsim {

namespace {

constexpr int32_t kSessionCounterMask = 0x7FFFFF;  // keeps handles positive
constexpr std::chrono::seconds kSyncInterval{1};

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
    event.block = call_;
    event.written = written;
    event.read = read;
    event.duration_ns = duration;
    trace_.Record(event);
}

// Any other traffic ends the strong pull-up, as an adapter returns to the normal pull-up when it
// next drives the line.
void Simulator::EndPullup(Port &port) {
    if (!port.pullup) return;
    port.pullup = false;
    auto elapsed = std::chrono::steady_clock::now() - port.pullup_start;
    uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    Record(port, SKEINSIM_EVENT_PULLUP, SKEINSIM_VIA_TOUCH, 0, 0, ns);
    port.bus.Pullup(false, ns);
}

bool Simulator::SaveChanges(Port &port) {
    if (port.save_error) return false;
    if (!port.bus.TakeChanged(&port.changed)) return true;
    const auto &devices = port.bus.devices();
    const size_t n = port.file.devices.size();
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
    std::string error;
    if (!SaveBusFileEntries(port.path, port.entries, port.file.extra, &error, true)) {
        port.save_error = errno ? errno : EIO;
        Complain(error + " (the change is lost; the bus reads as empty until the session ends)");
        return false;
    }
    port.unsynced = true;
    if (std::chrono::steady_clock::now() - port.synced_at >= kSyncInterval) SyncSaves(port);
    return port.save_error == 0;
}

void Simulator::SyncSaves(Port &port) {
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

int32_t Simulator::StartSession(int port_number, int port_type) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port_number < 0 || port_number >= kPortCount || port_type < 0 || port_type > 15) return result::kStartFailed;
    Port &port = ports_[static_cast<size_t>(port_number)];
    if (port.open) return result::kBusy;
    int fd = LockPort(port_number);
    if (fd == -1) return result::kBusy;
    if (fd < 0 && fd != kNoLock) return result::kStartFailed;

    // The bus file is read afresh: another process or the tool may have changed it.
    std::string path = BusFilePath(port_number);
    RemoveUnfinishedSaves(path);
    BusFileData file;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        std::string error;
        if (!LoadBusFile(path, &file, &error)) {
            Complain(error);
            UnlockPort(fd, os::ProcessId());
            return result::kStartFailed;
        }
    }
    port.bus.Clear();
    for (const DeviceRecord &record : file.devices) {
        std::string error;
        std::unique_ptr<Device> device = CreateDevice(record, &error);
        if (!device) {
            Complain(path + ":" + std::to_string(record.line) + ": device " + RomToHex(record.rom) + ": " + error);
            port.bus.Clear();
            UnlockPort(fd, os::ProcessId());
            return result::kStartFailed;
        }
        port.bus.Add(std::move(device));
    }
    sessions_ = (sessions_ % kSessionCounterMask) + 1;
    port.open = true;
    port.handle = static_cast<int32_t>(sessions_ << 8) | ((port_type & 0x0F) << 4) | port_number;
    port.lock_fd = fd;
    port.lock_owner = os::ProcessId();
    port.path = path;
    port.file = std::move(file);
    port.entries.clear();
    port.bus.set_speed(Speed::kNormal);
    port.pullup = false;
    port.save_error = 0;
    port.unsynced = false;
    port.synced_at = std::chrono::steady_clock::now();
    const char *delay = std::getenv("SKEINSIM_PULSE_DELAY_US");
    port.pulse_delay_us = delay ? std::atoi(delay) : 0;
    return port.handle;
}

int16_t Simulator::EndSession(int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return 0;
    ++call_;
    EndPullup(*port);
    SaveChanges(*port);
    SyncSaves(*port);
    RemoveBusFileTemp(port->path);
    port->bus.Clear();
    port->file = BusFileData();
    port->entries.clear();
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
    bool presence = port.save_error == 0 && port.bus.Reset();
    uint64_t ns = port.bus.speed() == Speed::kOverdrive ? bus_time::kResetOverdriveNs : bus_time::kResetNormalNs;
    Record(port, SKEINSIM_EVENT_RESET, via, 0, presence ? 1 : 0, ns);
    return presence;
}

uint8_t Simulator::ByteLocked(Port &port, uint8_t byte, uint8_t via) {
    EndPullup(port);
    uint8_t read = port.save_error ? byte : port.bus.Byte(byte);
    Record(port, SKEINSIM_EVENT_BYTE, via, byte, read, 8 * SlotNs(port));
    return read;
}

bool Simulator::SlotLocked(Port &port, bool bit) { return port.save_error ? bit : port.bus.Slot(bit); }

int16_t Simulator::TouchReset(int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    ++call_;
    bool presence = ResetLocked(*port, SKEINSIM_VIA_TOUCH);
    SaveChanges(*port);
    return presence ? 1 : 0;
}

int16_t Simulator::TouchByte(int32_t handle, int byte) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    ++call_;
    uint8_t read = ByteLocked(*port, static_cast<uint8_t>(byte), SKEINSIM_VIA_TOUCH);
    SaveChanges(*port);
    return read;
}

int16_t Simulator::TouchBit(int32_t handle, int bit) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    ++call_;
    EndPullup(*port);
    bool written = bit != 0;
    bool read = SlotLocked(*port, written);
    Record(*port, SKEINSIM_EVENT_BIT, SKEINSIM_VIA_TOUCH, written, read, SlotNs(*port));
    SaveChanges(*port);
    return read ? 1 : 0;
}

int16_t Simulator::BlockStream(int32_t handle, uint8_t *buffer, int length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (length > kMaxBlock) return result::kBlockTooLong;
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    ++call_;
    if (length <= 0 || !buffer) return static_cast<int16_t>(length);
    for (int i = 0; i < length; ++i) buffer[i] = ByteLocked(*port, buffer[i], SKEINSIM_VIA_BLOCK);
    // The bytes read after an unsaved change are not to be trusted: the block fails.
    if (!SaveChanges(*port)) return result::kNoDevice;
    return static_cast<int16_t>(length);
}

int16_t Simulator::BlockIO(int32_t handle, uint8_t *buffer, int length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (length > kMaxBlock) return result::kBlockTooLong;
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    ++call_;
    bool presence = ResetLocked(*port, SKEINSIM_VIA_BLOCK);
    if (!presence) {
        SaveChanges(*port);
        return result::kNoDevice;
    }
    if (length > 0 && buffer)
        for (int i = 0; i < length; ++i) buffer[i] = ByteLocked(*port, buffer[i], SKEINSIM_VIA_BLOCK);
    // The bytes read after an unsaved change are not to be trusted: the block fails.
    if (!SaveChanges(*port)) return result::kNoDevice;
    return static_cast<int16_t>(length);
}

int16_t Simulator::SkeinCom(int32_t handle, int operation, int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    if (operation == 1) return static_cast<int16_t>(port->bus.speed());
    if (operation != 0 || (value != 0 && value != 1)) return result::kNotSupported;
    ++call_;
    port->bus.set_speed(value ? Speed::kOverdrive : Speed::kNormal);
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
        if (!port->pullup) {
            port->pullup = true;
            port->pullup_start = std::chrono::steady_clock::now();
            port->bus.Pullup(true, 0);
        }
    } else {
        EndPullup(*port);
    }
    SaveChanges(*port);
    return static_cast<int16_t>(level);
}

int16_t Simulator::ProgramPulse(int32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Port *port = Find(handle);
    if (!port) return result::kInvalidSession;
    ++call_;
    EndPullup(*port);
    if (!port->save_error) port->bus.ProgramPulse();
    if (port->pulse_delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(port->pulse_delay_us));
    Record(*port, SKEINSIM_EVENT_PULSE, SKEINSIM_VIA_TOUCH, 0, 0, bus_time::kProgramPulseNs);
    SaveChanges(*port);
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
    spec.save_error = static_cast<uint8_t>(port->save_error > 255 ? 255 : port->save_error);
    spec.devices = static_cast<uint32_t>(port->bus.devices().size());
    std::memcpy(record, &spec, sizeof spec);
    return 1;
}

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
