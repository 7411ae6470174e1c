// SPDX-License-Identifier: MIT
// The simulator behind the driver entries: one simulated bus per port number, sessions that own
// their bus (also against other processes, through an advisory lock on bus<N>.lock), the bus file
// read at session start and saved after every driver call that changed a device, and the trace.
// Another process may change the bus file during a session (under its edit lock): the session
// picks the change up at its next reset and merges it into its own saves until then.
//
// Every public function locks the simulator, so the driver may be called from several threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus.h"
#include "bus_file.h"
#include "portability.h"
#include "skeinsim_control.h"
#include "trace.h"

namespace skeinsim {

// Results of the driver entries besides their documented values.
namespace result {
constexpr int16_t kInvalidSession = -200;
constexpr int16_t kNotSupported = -3;
constexpr int16_t kNoDevice = -7;
constexpr int16_t kBlockTooLong = -8;
constexpr int16_t kBadArgument = -2;
constexpr int32_t kBusy = 0;
constexpr int32_t kStartFailed = -1;
}  // namespace result

constexpr int kPortCount = 16;
constexpr int kMaxBlock = 1024;

class Simulator {
  public:
    static Simulator &Instance();

    // Handle (port type in bits 4-7, port number in bits 0-3, a session counter above), kBusy when
    // the port is taken (here or by another process), kStartFailed for a bad bus file or argument
    // (the reason goes to stderr as "PATH:LINE: message").
    int32_t StartSession(int port_number, int port_type);
    int16_t EndSession(int32_t handle);
    bool Valid(int32_t handle);

    int16_t TouchReset(int32_t handle);
    int16_t TouchByte(int32_t handle, int byte);
    int16_t TouchBit(int32_t handle, int bit);
    // The driver's own block transfers (the native build exports them).
    int16_t BlockStream(int32_t handle, uint8_t *buffer, int length);
    int16_t BlockIO(int32_t handle, uint8_t *buffer, int length);
    int16_t SkeinCom(int32_t handle, int operation, int value);
    int16_t SkeinLevel(int32_t handle, int operation, int level, int unused);
    int16_t ProgramPulse(int32_t handle);
    int16_t AdapterSpec(int32_t handle, void *record, bool native_blocks);

    int32_t TraceCount();
    int32_t TraceGet(int32_t index, SkeinSimEvent *out);
    void TraceClear();
    uint64_t BusTimeNs();

  private:
    struct Port {
        bool open = false;
        int32_t handle = 0;
        int lock_fd = -1;
        int lock_owner = 0;  // process that took the lock
        std::string path;
        BusFileData file;
        std::vector<DeviceEntryText> entries;  // file.devices as saved; empty until the first save
        std::vector<size_t> changed;
        Bus bus;
        bool pullup = false;
        std::chrono::steady_clock::time_point pullup_start;
        std::unique_ptr<BusEditLock> edit_lock;
        os::FileStamp stamp;         // the bus file as this session last read or wrote it
        std::optional<os::FileStamp> bad_stamp;  // a version that did not load (named once, not at every reset)
        bool reload_pending = false;  // a merged save holds changes the devices do not have yet
        bool real_time = false;
        uint64_t owed_ns = 0;  // bus time of the running call, waited out in real-time mode
        std::chrono::steady_clock::time_point due;
        // A save failed: the change is not on disk, so the devices are gone for the rest of the
        // session (every later call sees an empty bus) and nothing more is saved.
        int save_error = 0;
        // Saves not yet flushed to the disk, and when the last flush was: a session's saves are
        // flushed at its end and at most a second apart (a flush per save costs far more than it).
        bool unsynced = false;
        std::chrono::steady_clock::time_point synced_at;
        // Real time each programming pulse takes (SKEINSIM_PULSE_DELAY_US, for tests that must
        // catch a job while it runs); 0 = none.
        int pulse_delay_us = 0;
    };

    // Holds the caller of a driver call until the bus time the call took has passed (real-time
    // mode). Declared before the lock in each entry, so the wait runs after the lock is let go and
    // other ports do not wait with it.
    class Pacer {
      public:
        Pacer() = default;
        ~Pacer();
        Pacer(const Pacer &) = delete;
        Pacer &operator=(const Pacer &) = delete;
        void Until(std::chrono::steady_clock::time_point t) {
            until_ = t;
            set_ = true;
        }

      private:
        std::chrono::steady_clock::time_point until_;
        bool set_ = false;
    };

    Port *Find(int32_t handle);
    void Record(Port &port, SkeinSimEventKind kind, uint8_t via, uint32_t written, uint32_t read, uint64_t duration);
    void EndPullup(Port &port);
    bool ResetLocked(Port &port, uint8_t via);
    // Bit slot and byte on the line (an empty line once the bus file is lost).
    bool SlotLocked(Port &port, bool bit);
    uint8_t ByteLocked(Port &port, uint8_t byte, uint8_t via);
    // False when the bus file could not be saved (now or earlier in the session).
    bool SaveChanges(Port &port);
    void SyncSaves(Port &port);
    // Writes the session's changes into the bus file as another process left it.
    bool SaveMerged(Port &port, const std::vector<size_t> &changed, const std::vector<DeviceRecord> &before,
                    std::string *error);
    // At a reset: takes up the bus file when another process changed it.
    void ReloadIfChanged(Port &port);
    bool Reload(Port &port, std::string *error);
    void Pace(Port &port, Pacer &pacer);
    uint64_t SlotNs(const Port &port) const;

    std::mutex mutex_;
    std::array<Port, kPortCount> ports_;
    uint32_t sessions_ = 0;
    uint32_t call_ = 0;  // sequence number of the driver call now running
    Trace trace_;
};

}  // namespace skeinsim
