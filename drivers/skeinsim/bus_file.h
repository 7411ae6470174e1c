// SPDX-License-Identifier: MIT
// Bus files of the simulated Skein bus: one JSON file per port number, in the folder named by
// SKEINSIM_DIR (else $XDG_STATE_HOME/zumf32/sim, else ~/.local/state/zumf32/sim).
//
//   {"devices": [{"rom": "0C5E27000A3C0027", "memory": "AA00...", "status": "FF...", "alarm": false}]}
//
// Shared by the simulator driver and the zumf tool's `sim` command. Unknown keys (of a device or
// of the file) are kept when the file is saved.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace skeinsim {

using RomBytes = std::array<uint8_t, 8>;

struct DeviceRecord {
    RomBytes rom{};
    bool has_memory = false;
    std::vector<uint8_t> memory;  // whole data memory, page 0 first
    bool has_status = false;
    std::vector<uint8_t> status;  // status memory of EPROM devices
    bool alarm = false;
    nlohmann::json extra = nlohmann::json::object();  // every other key of the device, kept
    int line = 0;  // line of the device's entry in the file it was loaded from (0: not loaded)
};

struct BusFileData {
    std::vector<DeviceRecord> devices;
    nlohmann::json extra = nlohmann::json::object();  // every other top-level key, kept
};

// Folder of the bus files, as resolved from the environment now.
std::string BusDirectory();
// Path of bus<port>.json in BusDirectory().
std::string BusFilePath(int port);

// The largest bus file loaded: some 500 devices of 64 Kbit.
constexpr size_t kMaxBusFileSize = size_t{16} << 20;

// Loads a bus file. On failure returns false and sets *error to "PATH:LINE: message". A missing
// file is reported as such (callers decide whether that means an empty bus); anything but a
// regular file, or one larger than kMaxBusFileSize, is refused.
bool LoadBusFile(const std::string &path, BusFileData *out, std::string *error);
// Saves atomically (a new temporary file under an unguessable name in the same folder, then
// rename); creates the folder. The new file keeps the old one's mode and group. A bus file that is
// a symbolic link owned by another user is not saved.
bool SaveBusFile(const std::string &path, const BusFileData &data, std::string *error);
// Removes the temporary files of saves of this bus file that never finished (their process was
// killed). Only for a holder of the port's lock: no save of the file is then under way.
void RemoveUnfinishedSaves(const std::string &path);

// The text of one device's entry in a saved bus file, kept between saves: a save then re-serialises
// only the devices that changed, and of their memory only the bytes that changed.
class DeviceEntryText {
  public:
    // Brings the text up to date with the record.
    void Update(const DeviceRecord &record);
    const std::string &text() const { return text_; }

  private:
    static void UpdateHex(bool present, const std::vector<uint8_t> &bytes, bool *was_present,
                          std::vector<uint8_t> *last, std::string *hex);

    bool has_memory_ = false;
    bool has_status_ = false;
    std::vector<uint8_t> memory_, status_;  // as in the text
    std::string memory_hex_, status_hex_;
    std::string text_;
};

// SaveBusFile from the entries of the devices, in order, and the file's other keys: the same text.
// keep_temp: the temporary file is rewritten in place and swapped with the bus file, so it stays
// beside it with the previous version (much cheaper for frequent saves); RemoveBusFileTemp ends that.
bool SaveBusFileEntries(const std::string &path, const std::vector<DeviceEntryText> &entries,
                        const nlohmann::json &extra, std::string *error, bool keep_temp = false);
void RemoveBusFileTemp(const std::string &path);
// Flushes the bus file and its folder to the disk (fsync), after saves made with keep_temp.
bool SyncBusFile(const std::string &path, std::string *error);

// Top-level key: true makes the simulator wait out the modelled bus time of every operation.
constexpr char kRealTimeKey[] = "real_time";
bool RealTime(const BusFileData &data);

// Orders the changes of one bus file between processes: an edit by the tool (load, change, save)
// and a session's every save and reload hold it while they run, so none of them works on a version
// another has replaced. It is separate from the port lock, which a session holds for its whole life.
// In a folder that nobody may write (no lock file can be made there) no save can happen either, and
// the lock is left out.
class BusEditLock {
  public:
    // How long Lock waits for another holder: saves and edits take milliseconds.
    static constexpr int kWaitMs = 10000;

    explicit BusEditLock(const std::string &bus_path);
    ~BusEditLock();
    BusEditLock(const BusEditLock &) = delete;
    BusEditLock &operator=(const BusEditLock &) = delete;

    // False (with *error set) when the lock file cannot be opened or another holder kept it kWaitMs.
    bool Lock(std::string *error);
    void Unlock();
    const std::string &path() const { return path_; }

  private:
    bool Open(std::string *error);
    void Close();

    std::string path_;
    int fd_ = -1;
    int owner_ = 0;  // process that opened fd_ (a forked child opens its own)
    bool held_ = false;
    bool unlocked_folder_ = false;
};

// Holds a BusEditLock for a scope.
class BusEditGuard {
  public:
    explicit BusEditGuard(BusEditLock &lock) : lock_(lock) {}
    ~BusEditGuard() {
        if (held_) lock_.Unlock();
    }
    bool Lock(std::string *error) { return held_ = lock_.Lock(error); }
    BusEditGuard(const BusEditGuard &) = delete;
    BusEditGuard &operator=(const BusEditGuard &) = delete;

  private:
    BusEditLock &lock_;
    bool held_ = false;
};

// Brings the changes a session made to one device (from base to ours) into the record the file
// holds now (*theirs), where another process may have changed it since base: every memory and
// status byte, the alarm and each model key (nested objects key by key) that the file changed keeps
// the file's value; the others take the session's. The file's edit counts as the later one: the
// session picks it up at its next reset.
void MergeDeviceChanges(const DeviceRecord &base, const DeviceRecord &ours, DeviceRecord *theirs);
// Whether two records hold the same device state (the line they were loaded from aside).
bool SameDeviceState(const DeviceRecord &a, const DeviceRecord &b);

// CRC8 of the bus (reflected 0x8C); a RomCode is valid when the CRC8 of all 8 bytes is 0.
uint8_t RomCrc8(const uint8_t *data, size_t length);
bool RomValid(const RomBytes &rom);
std::string RomToHex(const RomBytes &rom);
bool RomFromHex(const std::string &hex, RomBytes *rom);

}  // namespace skeinsim
