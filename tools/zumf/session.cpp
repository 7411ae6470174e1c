// SPDX-License-Identifier: MIT
// Port resolution and the session/state buffer helper.
#include "session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>
#include <utility>

#include "driver_diagnosis.h"

#ifdef ZUMF_HAVE_BUS_FILE
#include "bus_file.h"
#include "skeinsim_control.h"
#endif

namespace zumf_tool {

// Turns a port option into an open session on a device bus and reads records and pages through it,
// turning driver result codes into Failure objects. A Session validates the simulated bus's file,
// then takes the handle of a matching BorrowedSession on its thread or starts its own, waiting
// while the port is busy. Select must make a device current before the family and page reads,
// because they pass only the handle and state buffer, not a device number. When an operation has
// failed, Explain probes the device again to find a clearer message.
Port ResolvePort(const std::string &option) {
    Port port;
    if (option.empty()) {
        int16_t number = 0, type = 0;
        int16_t r = QXReadDefaultPort(&number, &type);
        if (r != 1) {
            const Failure f = Failure::Result(r, ZUMF_LAYER_NET, "QXReadDefaultPort", "no default port (use --port TYPE:NUM)");
            const std::string why = DefaultPortProblem();
            throw why.empty() ? f : f.Reworded(std::string(f.what()) + ": " + why);
        }
        port.type = type;
        port.number = number;
        return port;
    }
    size_t colon = option.find(':');
    if (colon == std::string::npos) throw Failure::Usage("--port: '" + option + "' is not TYPE:NUM");
    // For "5:1" the colon is at index 1, giving type 5 and number 1. The 0-15 limits fit int16_t,
    // so the casts lose nothing.
    port.type = static_cast<int16_t>(ParseNumber(option.substr(0, colon), 0, 15, "--port type"));
    port.number = static_cast<int16_t>(ParseNumber(option.substr(colon + 1), 0, 15, "--port number"));
    return port;
}

std::string PortText(const Port &port) { return std::to_string(port.type) + ":" + std::to_string(port.number); }

std::string SimulatedBusFile(const Port &port) {
#ifdef ZUMF_HAVE_BUS_FILE
    // Room for any driver's version text; the simulator's (and a wrapper's, which passes it on)
    // starts with its name.
    char version[1024] = {0};
    if (QXGetTypeVersion(port.type, version) < 0) return "";
    version[sizeof version - 1] = '\0';
    if (std::strncmp(version, "skeinsim", 8) != 0) return "";
    return skeinsim::BusFilePath(port.number);
#else
    (void)port;
    return "";
#endif
}

Failure BusFileFailure(const std::string &error) {
    Failure f = Failure::File(error);
    // "FILE:LINE: what": the line number is the first ":digits: " (the file may hold colons).
    for (size_t colon = error.find(':'); colon != std::string::npos; colon = error.find(':', colon + 1)) {
        size_t end = colon + 1;
        while (end < error.size() && std::isdigit(static_cast<unsigned char>(error[end]))) ++end;
        if (end > colon + 1 && error.compare(end, 2, ": ") == 0) {
            f.extra["file"] = error.substr(0, colon);
            f.extra["line"] = std::stoi(error.substr(colon + 1, end - colon - 1));
            break;
        }
    }
    return f;
}

// Matches on code 0 and the name of the call, both of which PortBusyFailure sets, so change the
// two together. The empty default covers failures that carry no call.
bool PortBusy(const Failure &failure) {
    return failure.has_code && failure.code == 0 && failure.extra.value("call", std::string()) == "QXExtendedStartSession";
}

Failure PortBusyFailure(const Port &port, const std::string &why) {
    Failure f(kExitFailed, "port " + PortText(port) + ": " + why);
    f.has_code = true;
    f.code = 0;
    f.extra["call"] = "QXExtendedStartSession";
    return f;
}

namespace {
// The innermost BorrowedSession alive on this thread, head of a chain linked through outer_. Being
// thread_local, it hides the loan from sessions opened on other threads.
thread_local const BorrowedSession *t_borrowed = nullptr;
}

BorrowedSession::BorrowedSession(const Port &port, int32_t handle, uint8_t *state)
    : port_(port), handle_(handle), state_(state), outer_(t_borrowed) {
    t_borrowed = this;
}

// Restoring the outer loan is right only when loans end in reverse order on the thread that made
// them, as scoped objects do.
BorrowedSession::~BorrowedSession() { t_borrowed = outer_; }

namespace {

constexpr auto kBusyNoteAfter = std::chrono::seconds(1);
constexpr auto kBusyPoll = std::chrono::milliseconds(10);

// Shows 1500 ms as "1.5 s" and 2000 ms as "2 s". The fraction is padded to three digits, so 50 ms
// becomes "0.050" and then "0.05 s"; a remainder other than zero guarantees a digit that stops the
// trimming before the point.
std::string WaitText(std::chrono::milliseconds wait) {
    const long ms = static_cast<long>(wait.count());
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03ld", ms % 1000);
        text += fraction;
        while (text.back() == '0') text.pop_back();
    }
    return text + " s";
}

}  // namespace

Session::Session(const Port &port) : port_(port) {
    bus_file_ = SimulatedBusFile(port);
#ifdef ZUMF_HAVE_BUS_FILE
    // Checked here rather than by the simulator at the start, so that every command reports a bad
    // bus file the same way (`sim` reads it with the same code).
    std::error_code ec;
    if (!bus_file_.empty() && std::filesystem::exists(bus_file_, ec)) {
        skeinsim::BusFileData data;
        std::string error;
        if (!skeinsim::LoadBusFile(bus_file_, &data, &error)) throw BusFileFailure(error);
    }
#endif
    // Walks from the innermost loan outwards, so the nearest one for the same type and number
    // wins. A borrowed session returns from here and neither waits nor starts anything.
    for (const BorrowedSession *b = t_borrowed; b; b = b->outer_) {
        if (b->port_.type != port.type || b->port_.number != port.number) continue;
        handle_ = b->handle_;
        state_ = b->state_;
        borrowed_ = true;
        return;
    }
    own_state_.assign(ZUMF_STATE_BUFFER_SIZE, 0);
    state_ = own_state_.data();
    // The simulator (and drivers like it) answer 0 while another session owns the port; another
    // program's operation is short, so the start is tried again for a while.
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    bool noted = false;
    int32_t handle = QXExtendedStartSession(port.number, port.type, nullptr);
    // With a wait of 0 the condition is false at once, leaving the single attempt above. Otherwise
    // the start is retried about every 10 ms, and steady_clock keeps changes of the system time
    // from stretching or cutting the wait.
    while (handle == 0 && Clock::now() - started < busy_wait_) {
        if (busy_note_ && !noted && Clock::now() - started >= kBusyNoteAfter) {
            std::cerr << "zumf: port " << PortText(port) << " is busy (another program has it); waiting up to "
                      << WaitText(busy_wait_) << " (--wait)" << std::endl;
            noted = true;
        }
        std::this_thread::sleep_for(kBusyPoll);
        handle = QXExtendedStartSession(port.number, port.type, nullptr);
    }
    if (handle == 0) {
        // The simulator (and drivers like it) answer 0 while another session owns the port.
        const std::string waited = busy_wait_.count() > 0 ? " after waiting " + WaitText(busy_wait_) : "";
        throw PortBusyFailure(port, "QXExtendedStartSession returned 0: port busy (another session owns it)" + waited);
    }
    if (handle < 0) {
        const Failure f =
            Failure::Result(static_cast<int>(handle), ZUMF_LAYER_NET, "QXExtendedStartSession", "port " + PortText(port));
        const std::string why = handle == ZUMF_NO_DRIVER ? DriverLoadProblem(port.type) : "";
        throw why.empty() ? f : f.Reworded(std::string(f.what()) + ": " + why);
    }
    // A destructor does not run for an object whose constructor threw. The throws above happen
    // with no session started; code added after a successful start that can throw must end the
    // session itself.
    handle_ = handle;
}

Session::~Session() {
    if (handle_ <= 0) return;
    // Mode 0 returns the bus to normal speed before the port is given up.
    if (overdrive_on_) QXAutoOverDrive(handle_, state(), 0);
    // Whoever lent a borrowed handle ends it. Overdrive is undone above in either case, because
    // overdrive_on_ records only what this object's own Select turned on.
    if (!borrowed_) QXEndSession(handle_);
}

namespace {

constexpr int16_t kSpeedSet = 0;
constexpr int16_t kSpeedNormal = 0;
constexpr int16_t kSpeedOverdrive = 1;

// Whether the port's driver takes the overdrive speed, asked once per port in a process by
// setting it (and normal speed again). A line that cannot switch answers otherwise (the serial
// line leaves it at normal speed), and automatic overdrive would cost each selection an overdrive
// match that cannot succeed.
bool PortTakesOverdrive(int32_t handle, const Port &port) {
    static std::map<std::pair<int16_t, int16_t>, bool> answers;
    const auto key = std::make_pair(port.type, port.number);
    const auto known = answers.find(key);
    if (known != answers.end()) return known->second;
    const bool takes = QXSkeinCom(handle, kSpeedSet, kSpeedOverdrive) == 1;
    QXSkeinCom(handle, kSpeedSet, kSpeedNormal);
    answers[key] = takes;
    return takes;
}

}  // namespace

void Session::Select(const RomCode &rom) {
    int16_t entries[ZUMF_ROM_SIZE];
    for (size_t i = 0; i < rom.size(); ++i) entries[i] = rom[i];
    int16_t r = QXRom(handle_, state(), entries);
    if (r != 1) throw Failure::Result(r, ZUMF_LAYER_NET, "QXRom", "selecting " + RomHex(rom));
    // PortTakesOverdrive comes last because its first call for a port changes the speed on the
    // line; it runs only when overdrive is wanted and this session has not turned it on yet.
    if (overdrive_wanted_ && !overdrive_on_ && PortTakesOverdrive(handle_, port_)) {
        r = QXAutoOverDrive(handle_, state(), 1);
        if (r != 1) throw Failure::Result(r, ZUMF_LAYER_NET, "QXAutoOverDrive");
        overdrive_on_ = true;
    }
}

RomCode Session::Current() {
    int16_t entries[ZUMF_ROM_SIZE] = {0};
    int16_t r = QXRom(handle_, state(), entries);
    if (r != 1) throw Failure::Result(r, ZUMF_LAYER_NET, "QXRom");
    RomCode rom{};
    for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(entries[i]);
    return rom;
}

void Session::CheckSaved() {
#ifdef ZUMF_HAVE_BUS_FILE
    if (bus_file_.empty() || handle_ <= 0) return;
    uint8_t record[1024] = {0};  // any driver's record fits
    if (QXGetAdapterSpec(handle_, record) != 1) return;
    SkeinSimAdapterSpec spec;
    std::memcpy(&spec, record, sizeof spec);
    // The version must match before save_error is believed, because another driver's record may
    // hold something else in that place.
    if (spec.version != SKEINSIM_ADAPTER_VERSION || spec.save_error == 0) return;
    const std::string reason = std::strerror(spec.save_error);
    Failure f = Failure::File(bus_file_ + ": cannot be saved: " + reason +
                              " (the change is lost; the simulated devices read as gone)");
    f.extra["file"] = bus_file_;
    f.extra["os_error"] = reason;
    throw f;
#endif
}

namespace {

// Results that may stand for a device that is absent, unformatted or badly connected.
bool MayBeTheBus(const Failure &f) {
    if (!f.has_code) return false;
    switch (f.layer) {
        case ZUMF_LAYER_FILE:
            return f.code == ZUMF_FS_BUS_ERROR || f.code == ZUMF_FS_DAMAGED || f.code == ZUMF_FS_WRITE_FAILED ||
                   f.code == ZUMF_FS_NOT_ALLOWED || f.code == ZUMF_FS_TRANSPORT_FAILED;
        case ZUMF_LAYER_TRANSPORT: return f.code == ZUMF_TP_FAILED || f.code == ZUMF_TP_DEVICE_CRC;
        default: return false;
    }
}

constexpr int kPresenceTries = 16;
constexpr int kRootReads = 8;
constexpr size_t kPacketBuffer = 512;
constexpr uint8_t kRootMarker0 = 0xAA, kRootMarker1 = 0x00;

}  // namespace

Failure Session::Explain(const Failure &failure, const RomCode &rom, bool needs_structure) {
    // Must come first: after a failed save the simulated devices read as gone, and the probe below
    // would call the device absent. CheckSaved throws then, so the lost file is what gets
    // reported.
    CheckSaved();
    if (handle_ <= 0 || !MayBeTheBus(failure)) return failure;
    auto explained = [&](const std::string &text, const char *kind) {
        Failure f = failure.Reworded(text);
        f.extra["diagnosis"] = kind;
        f.extra["detail"] = failure.what();
        return f;
    };
    const std::string hex = RomHex(rom);
    // The search-based selection answers only when the device itself sends its number; on a
    // sound contact it never misses, so a miss now and then is a bad contact.
    int answered = 0;
    // Of 16 tries, 0 answers mean absent, 1 to 15 a bad contact, and 16 let the failure stand or
    // lead on to the structure check. A Select that fails throws out of Explain.
    for (int i = 0; i < kPresenceTries; ++i) {
        Select(rom);
        if (QXStrongAccess(handle_, state()) == 1) ++answered;
    }
    if (answered == 0) return explained("device " + hex + " is not on port " + PortText(port_), "absent");
    const Failure noisy = explained("reads from " + hex + " keep failing their CRC check (bad contact?)", "crc");
    if (answered < kPresenceTries) return noisy;
    if (!needs_structure) return failure;

    bool root = false;
    int failed = 0;
    for (int i = 0; i < kRootReads; ++i) {
        Select(rom);
        uint8_t packet[kPacketBuffer] = {0};
        int16_t r = QXReadPacket(handle_, state(), 0, packet, static_cast<int16_t>(sizeof packet));
        // A redirected page names its replacement in the first byte, so the read is repeated
        // there; a second redirection is not followed.
        if (r == ZUMF_TP_REDIRECTED) r = QXReadPacket(handle_, state(), packet[0], packet, static_cast<int16_t>(sizeof packet));
        if (r < 0)
            ++failed;
        else if (r >= 2 && packet[0] == kRootMarker0 && packet[1] == kRootMarker1)
            root = true;
    }
    // One good read with the marker proves the structure, so one such read and seven failed ones
    // report a bad contact. Eight reads without the marker report an unformatted device, whether
    // or not some failed.
    if (!root) return explained(hex + " has no file structure (zumf format makes one)", "unformatted");
    if (failed > 0) return noisy;
    return failure;
}

static int16_t RecordShort(const uint8_t *record, int offset) {
    // Low byte first: 0x20, 0x01 gives 0x0120, or 288. The result is signed, so 0xFF, 0xFF gives
    // -1.
    return static_cast<int16_t>(record[offset] | (record[offset + 1] << 8));
}

FamilyRecord ReadFamilyRecord(Session &session) {
    uint8_t record[ZUMF_FAMILY_SPEC_SIZE + 1] = {0};
    FamilyRecord f;
    f.result = QXGetFamilySpec(session.handle(), session.state(), record);
    // An unlisted family is an answer, not an error: the numbers stay 0, and callers must look at
    // result before using them, as IsEprom and PagesReadTwice do.
    if (f.result == ZUMF_NET_NOT_AVAILABLE) return f;
    if (f.result != 1) throw Failure::Result(f.result, ZUMF_LAYER_NET, "QXGetFamilySpec");
    f.pages = RecordShort(record, ZUMF_FAMILY_SPEC_PAGES);
    f.page_length = RecordShort(record, ZUMF_FAMILY_SPEC_PAGE_LENGTH);
    f.status_pages = RecordShort(record, ZUMF_FAMILY_SPEC_STATUS_PAGES);
    f.spec_byte7 = RecordShort(record, ZUMF_FAMILY_SPEC_BYTE7);
    f.overdrive = RecordShort(record, ZUMF_FAMILY_SPEC_OVERDRIVE);
    f.memory_type = RecordShort(record, ZUMF_FAMILY_SPEC_MEMORY_TYPE);
    const char *text = reinterpret_cast<const char *>(record + ZUMF_FAMILY_SPEC_TEXT);
    f.text.assign(text, strnlen(text, ZUMF_FAMILY_SPEC_TEXT_SIZE));
    return f;
}

// Accepts what PagesReadTwice accepts plus the counter, temperature logger and SHA types.
// ReadPageTwice refuses types not listed here, so one added to PagesReadTwice must be added here
// too.
bool ReadsWithoutDeviceCrc(int memory_type) {
    return memory_type == MEM_NVRAM || memory_type == MEM_EEPROM_OTP || memory_type == MEM_NVRAM_COUNTER ||
           memory_type == MEM_EEPROM || memory_type == MEM_TEMP_LOGGER || memory_type == MEM_SHA;
}

namespace {

constexpr uint8_t kReadMemory = 0xF0;
constexpr int kPageCompares = 4;  // a sound contact agrees at once; noise rarely twice alike

// One read of the page: selection, command, address, placeholders. false when the echo of the
// command or address is wrong (the bus garbled what was sent).
bool ReadPageOnce(Session &session, const FamilyRecord &family, int page, std::vector<uint8_t> *data) {
    const int length = family.page_length;
    // Page 10 of 32 bytes starts at 320, or 0x0140, so its two address bytes go out as 0x40, 0x01.
    const unsigned address = static_cast<unsigned>(page * length);
    std::vector<uint8_t> buffer{kReadMemory, static_cast<uint8_t>(address & 0xFF)};
    if (family.memory_type != MEM_EEPROM_OTP) buffer.push_back(static_cast<uint8_t>(address >> 8));  // one address byte there
    // Kept apart because the block transfer overwrites the buffer with what came back, and the
    // echo is compared with this copy.
    const std::vector<uint8_t> command = buffer;
    buffer.resize(buffer.size() + static_cast<size_t>(length), 0xFF);
    // QXAccess selects at overdrive when automatic overdrive is on; the command follows without a
    // reset, which would drop the selection.
    int16_t r = QXAccess(session.handle(), session.state());
    if (r < 0) throw Failure::Result(r, ZUMF_LAYER_NET, "QXAccess", "page " + std::to_string(page));
    if (r != 1) return false;
    r = QXBlockStream(session.handle(), buffer.data(), static_cast<int16_t>(buffer.size()));
    if (r < 0) throw Failure::Result(r, ZUMF_LAYER_NET, "QXBlockStream", "page " + std::to_string(page));
    if (r != static_cast<int16_t>(buffer.size()) || !std::equal(command.begin(), command.end(), buffer.begin()))
        return false;
    data->assign(buffer.begin() + static_cast<long>(command.size()), buffer.end());
    return true;
}

}  // namespace

bool IsEprom(const FamilyRecord &family) {
    const int type = family.memory_type;
    return family.result == 1 && (type == MEM_EPROM || type == MEM_EPROM_EXT || type == MEM_EPROM_SWITCH);
}

bool PagesReadTwice(const FamilyRecord &family) {
    const int type = family.memory_type;
    return family.result == 1 && (type == MEM_NVRAM || type == MEM_EEPROM || type == MEM_EEPROM_OTP);
}

RawPage ReadRawPage(Session &session, const FamilyRecord &family, int page, bool status) {
    RawPage read;
    // Status pages go through QXExtendedReadPage even for plain memory, as do data pages of the
    // counter, logger and SHA types.
    if (!status && PagesReadTwice(family)) {
        read.bytes = ReadPageTwice(session, family, page);
        read.read_twice = true;
        return read;
    }
    // Room for the longest page and the redirection byte after it.
    constexpr size_t kPageBufferSize = 64;
    uint8_t buffer[kPageBufferSize] = {0};
    const int16_t r =
        QXExtendedReadPage(session.handle(), session.state(), static_cast<int16_t>(page), buffer, status ? 1 : 0);
    if (r < 0)
        throw Failure::Result(r, ZUMF_LAYER_TRANSPORT, "QXExtendedReadPage",
                              (status ? "status page " : "page ") + std::to_string(page));
    // Holding the length to 63 keeps buffer[length] inside the array. With r at 32, bytes 0 to 31
    // are the page and, for EPROM data pages, byte 32 is the redirection.
    const size_t length = std::min(static_cast<size_t>(r), kPageBufferSize - 1);
    read.bytes.assign(buffer, buffer + length);
    if (!status && IsEprom(family)) read.redirected_to = buffer[length];
    return read;
}

std::vector<uint8_t> ReadPageTwice(Session &session, const FamilyRecord &family, int page) {
    // A length of 0 has to be refused: two empty reads would agree and pass as a proven page.
    if (family.result != 1 || !ReadsWithoutDeviceCrc(family.memory_type) || family.page_length <= 0)
        throw Failure(kExitFailed, "page " + std::to_string(page) + ": not a memory type read without a device CRC");
    if (page < 0 || page >= family.pages)
        throw Failure(kExitFailed, "page " + std::to_string(page) + ": the device has pages 0-" +
                                       std::to_string(family.pages - 1));
    std::vector<uint8_t> previous, current;
    bool have_previous = false;
    // Five reads allow four comparisons. Reads A, B, B return at the third; A, B, A, B, A fail,
    // because only neighbours are compared.
    for (int attempt = 0; attempt <= kPageCompares; ++attempt) {
        if (!ReadPageOnce(session, family, page, &current)) {
            // A garbled read breaks the row, so the good reads on either side of it are not
            // compared and two fresh ones are needed.
            have_previous = false;
            continue;
        }
        if (have_previous && current == previous) return current;
        previous.swap(current);
        have_previous = true;
    }
    Failure f(kExitFailed, "page " + std::to_string(page) + ": " + std::to_string(kPageCompares + 1) +
                               " reads never agreed twice in a row; the device sends no CRC to tell "
                               "which is right (bad contact or a noisy bus?)");
    f.extra["diagnosis"] = "reads_disagree";
    throw f;
}

}  // namespace zumf_tool
