// SPDX-License-Identifier: MIT
// The port a command works on, and a session on it with its state buffer, ended on every path.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"

namespace zumf_tool {

struct Port {
    int16_t type = 0;
    int16_t number = 0;
};

// Parses "TYPE:NUM" (0-15 each); an empty option means the registry default.
Port ResolvePort(const std::string &option);
std::string PortText(const Port &port);

// The bus file behind the port when its driver is the simulated bus (or a driver wrapping it),
// else "" (also in builds without the simulator's bus-file code).
std::string SimulatedBusFile(const Port &port);
// Exit 3 for a bus file that the simulator would refuse: "FILE:LINE: what", also in the JSON
// error object ("file", "line").
Failure BusFileFailure(const std::string &error);

class Session;

// The session could not start because another session owns the port.
bool PortBusy(const Failure &failure);
// That failure, for the port and with why it is busy.
Failure PortBusyFailure(const Port &port, const std::string &why);

// The family record of the current device (QXGetFamilySpec). result is 1, or -2 when the family
// is not listed; any other result ends the command.
struct FamilyRecord {
    int16_t result = 0;
    int pages = 0, page_length = 0, status_pages = 0, spec_byte7 = 0, overdrive = 0, memory_type = 0;
    std::string text;
};
FamilyRecord ReadFamilyRecord(Session &session);

// Memory types whose read-memory command brings no device CRC (NVRAM, EEPROM, OTP EEPROM, and
// the memory of counter, recorder and SHA devices), so a raw page is proven only by reading it
// twice and comparing.
bool ReadsWithoutDeviceCrc(int memory_type);
// The page_length bytes of data page `page` of the selected device, read until two reads in a
// row agree; a device that keeps answering differently fails with a clear message.
std::vector<uint8_t> ReadPageTwice(Session &session, const FamilyRecord &family, int page);

// One-time-programmable memory (the three EPROM types).
bool IsEprom(const FamilyRecord &family);
// Plain memory (NVRAM, EEPROM, OTP EEPROM): QXExtendedReadPage refuses its pages, so they are read
// twice and compared.
bool PagesReadTwice(const FamilyRecord &family);

// A raw data or status page of the selected device: through QXExtendedReadPage, proven by the
// device's CRC, or for plain memory's data pages by two agreeing reads.
struct RawPage {
    std::vector<uint8_t> bytes;
    bool read_twice = false;
    uint8_t redirected_to = 0;  // EPROM data pages: the page that replaces this one, 0 none
};
RawPage ReadRawPage(Session &session, const FamilyRecord &family, int page, bool status);

// While one lives, the sessions its thread opens on its port take its handle and state buffer
// (a session someone else started and ends, such as zumf serve's session manager) instead of
// starting and ending one of their own.
class BorrowedSession {
  public:
    BorrowedSession(const Port &port, int32_t handle, uint8_t *state);
    ~BorrowedSession();
    BorrowedSession(const BorrowedSession &) = delete;
    BorrowedSession &operator=(const BorrowedSession &) = delete;

  private:
    friend class Session;
    Port port_;
    int32_t handle_;
    uint8_t *state_;
    const BorrowedSession *outer_;
};

class Session {
  public:
    explicit Session(const Port &port);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    int32_t handle() const { return handle_; }
    uint8_t *state() { return state_; }
    const Port &port() const { return port_; }

    // Makes rom the current device (QXRom, write mode) and, unless turned off for the process,
    // turns the port's automatic overdrive on where the port takes the overdrive speed: the
    // library then uses overdrive where the family allows it and the device accepts it, and
    // normal speed otherwise.
    void Select(const RomCode &rom);
    // The tool's --no-overdrive: sessions opened afterwards keep the bus at normal speed.
    static void SetOverdrive(bool on) { overdrive_wanted_ = on; }
    static bool OverdriveWanted() { return overdrive_wanted_; }
    // The tool's --wait: how long a session start waits while another program's session holds
    // the port (0: fails at once), and whether it says so on stderr after the first second.
    static void SetBusyWait(std::chrono::milliseconds wait, bool note) {
        busy_wait_ = wait;
        busy_note_ = note;
    }
    // The current device's registration number (QXRom, read mode).
    RomCode Current();

    // Ends the command (exit 3) when the simulated bus could not save its file in this session:
    // the changes since are lost and its devices read as gone.
    void CheckSaved();
    // A failure of an operation on device rom, told apart for the user when it is not what the
    // result code suggests: a lost bus file, a device not on the bus, reads that keep failing
    // their CRC, or (needs_structure) no file structure on the device. The result code stays.
    Failure Explain(const Failure &failure, const RomCode &rom, bool needs_structure);

  private:
    Port port_;
    std::string bus_file_;  // SimulatedBusFile(port_)
    int32_t handle_ = 0;
    std::vector<uint8_t> own_state_;
    uint8_t *state_ = nullptr;  // own_state_, or a borrowed session's
    bool borrowed_ = false;
    bool overdrive_on_ = false;
    static inline bool overdrive_wanted_ = true;
    static inline std::chrono::milliseconds busy_wait_{0};
    static inline bool busy_note_ = false;
};

// What `info` reports about a device (selected here): its family record, as text lines and as
// the result object.
void DescribeDevice(Session &session, const RomCode &rom, Output &out);

}  // namespace zumf_tool
