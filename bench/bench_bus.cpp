// SPDX-License-Identifier: MIT
#include "bench_bus.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "zumf32.h"

namespace {

// Puts devices on a simulated bus, drives them through the library and turns the simulator's
// recorded events into traffic counts. SetUpEnvironment comes first, because the bus files lie in
// the folder it makes. Restart writes the bus file, opens a session and notes which simulator
// build is traced; trace reading then uses that build. An operation is measured by ClearTrace, the
// work itself, DrainTrace where it is long, then ReadTrace. Tick, folder, traced build and drained
// counts are process-wide, so measurements cannot overlap.
uint32_t g_tick = 1000;

uint32_t HookTick() { return g_tick; }

}  // namespace

// The library looks this symbol up in the executable: its packet cache then runs on the
// benchmark's tick. Sleeps stay real (no benchmarked device waits).
extern "C" const zumf::platform::TestClockHooks ZumfTestClockHooks = {&HookTick, nullptr};

namespace zumf_bench {

namespace {

std::string g_dir;

struct Control {
    int32_t (*count)() = nullptr;
    int32_t (*get)(int32_t, SkeinSimEvent *) = nullptr;
    void (*clear)() = nullptr;
};


// The same path the registry names, so this is the instance the library loaded, with its trace.
Control &ControlFor(Driver driver) {
    // One slot per build, filled on first use. The module is not closed, so the three pointers
    // stay valid for the life of the process.
    static Control controls[2];
    Control &c = controls[driver == Driver::Native ? 1 : 0];
    if (!c.count) {
        void *module = dlopen(DriverPath(driver), RTLD_NOW);
        if (!module) throw std::runtime_error(std::string("cannot open the simulator: ") + dlerror());
        c.count = reinterpret_cast<int32_t (*)()>(dlsym(module, "SkeinSimTraceCount"));
        c.get = reinterpret_cast<int32_t (*)(int32_t, SkeinSimEvent *)>(dlsym(module, "SkeinSimTraceGet"));
        c.clear = reinterpret_cast<void (*)()>(dlsym(module, "SkeinSimTraceClear"));
        if (!c.count || !c.get || !c.clear) throw std::runtime_error("the simulator lacks its trace interface");
    }
    return c;
}

// Set by Bus::Restart and not by NewSession: after work on a bus of the other build, a Restart is
// needed before its trace can be read.
Driver g_traced = Driver::Fallback;

}  // namespace

void WriteText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

const char *DriverName(Driver driver) { return driver == Driver::Native ? "native" : "fallback"; }
const char *DriverPath(Driver driver) { return driver == Driver::Native ? SKEINSIM_NATIVE_PATH : SKEINSIM_PATH; }
int16_t PortType(Driver driver) { return driver == Driver::Native ? 2 : 1; }

Bytes MakeRom(uint8_t family, uint64_t serial) {
    Bytes rom(8);
    rom[0] = family;
    // Low byte first: serial 0x0102 gives rom[1] = 02 and rom[2] = 01. Bits above the 48th are
    // dropped.
    for (int i = 0; i < 6; ++i) rom[1 + static_cast<size_t>(i)] = static_cast<uint8_t>(serial >> (8 * i));
    rom[7] = static_cast<uint8_t>(QXCRC(7, rom.data(), 0, 0));
    return rom;
}

// High digit first and in upper case. Bus::Read finds a device by comparing this text with the bus
// file, so the form must stay the same in both places.
std::string Hex(const Bytes &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

Bytes FromHex(const std::string &hex) {
    Bytes out;
    out.reserve(hex.size() / 2);
    // A last unpaired digit is ignored: "0A1" gives the single byte 0A. Text that is not
    // hexadecimal makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

uint64_t ProcessCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint32_t Tick() { return g_tick; }
void AdvanceTick(uint32_t milliseconds) { g_tick += milliseconds; }

void SetUpEnvironment() {
    // A writable array, since mkdtemp puts the chosen name in place of the X characters.
    char tmpl[] = "/tmp/zumf-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
    g_dir = tmpl;
    const std::string registry = g_dir + "/registry.reg";
    std::string reg = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n";
    // TYPE1 and TYPE2 go with the values 1 and 2 of PortType; the pairing of number and build must
    // be kept the same in both.
    reg += std::string("\"TYPE1\"=\"") + SKEINSIM_PATH + "\"\n";
    reg += std::string("\"TYPE2\"=\"") + SKEINSIM_NATIVE_PATH + "\"\n";
    WriteText(registry, reg);
    setenv("SKEINSIM_DIR", g_dir.c_str(), 1);
    setenv("ZUMF32_REGISTRY", registry.c_str(), 1);
}

void CleanUpEnvironment() {
    std::error_code ec;
    // The error_code form does not throw when removal fails, and without a folder nothing is
    // removed.
    if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}

Bus::Bus(Driver driver, int port_number, std::vector<DeviceImage> devices)
    : driver_(driver), port_number_(port_number), devices_(std::move(devices)) {}

Bus::~Bus() { End(); }

// Two Bus objects with one port number would share a file, so the second Restart would replace the
// devices of the first.
std::string Bus::Path() const { return g_dir + "/bus" + std::to_string(port_number_) + ".json"; }

bool Bus::Restart(const std::vector<DeviceImage> &devices) {
    devices_ = devices;
    return Restart();
}

bool Bus::Restart() {
    // The old session ends before the bus file is replaced under it.
    End();
    nlohmann::json doc;
    doc["devices"] = nlohmann::json::array();
    for (const DeviceImage &d : devices_) {
        nlohmann::json j;
        j["rom"] = Hex(d.rom);
        if (!d.memory.empty()) j["memory"] = Hex(d.memory);
        if (!d.status.empty()) j["status"] = Hex(d.status);
        doc["devices"].push_back(j);
    }
    WriteText(Path(), doc.dump());
    // Also gives the buffer its size: before the first Restart it is empty, and Select and state()
    // have nothing to point to.
    state_.assign(ZUMF_STATE_BUFFER_SIZE, 0);
    handle_ = QXExtendedStartSession(static_cast<int16_t>(port_number_), PortType(driver_), nullptr);
    g_traced = driver_;
    return handle_ > 0;
}

bool Bus::NewSession() {
    End();
    handle_ = QXExtendedStartSession(static_cast<int16_t>(port_number_), PortType(driver_), nullptr);
    return handle_ > 0;
}

void Bus::End() {
    if (handle_ > 0) QXEndSession(handle_);
    // Zero marks no session, so a second End, or the destructor after End, does nothing.
    handle_ = 0;
}

bool Bus::Select(const Bytes &rom) {
    int16_t r[8];
    // QXRom takes the RomCode as 16-bit values, one byte in each, so the bytes are widened. The
    // rom must hold at least 8 bytes.
    for (size_t i = 0; i < 8; ++i) r[i] = rom[i];
    return QXRom(handle_, state_.data(), r) == 1;
}

DeviceImage Bus::Read(const Bytes &rom) const {
    std::ifstream in(Path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json doc = nlohmann::json::parse(text.str());
    DeviceImage image;
    image.rom = rom;
    for (const auto &d : doc.at("devices")) {
        // A device that is not in the file leaves memory and status empty; of two entries with the
        // same rom the later one wins.
        if (d.value("rom", "") != Hex(rom)) continue;
        image.memory = FromHex(d.value("memory", ""));
        image.status = FromHex(d.value("status", ""));
    }
    return image;
}

// Compares what crossed the wire and its time. driver_calls, fresh_commands and by_command are
// left out, so the same traffic split differently still counts as equal.
bool Traffic::operator==(const Traffic &o) const {
    return resets_normal == o.resets_normal && resets_overdrive == o.resets_overdrive &&
           bytes_normal == o.bytes_normal && bytes_overdrive == o.bytes_overdrive && bits_normal == o.bits_normal &&
           bits_overdrive == o.bits_overdrive && pulses == o.pulses && bus_ns == o.bus_ns;
}

namespace {

// What DrainTrace took out of the simulator's trace since the last clear, and its CPU time.
Traffic g_drained;
uint64_t g_drain_cpu_ns = 0;

void AddTraffic(Traffic *to, const Traffic &t) {
    to->resets_normal += t.resets_normal;
    to->resets_overdrive += t.resets_overdrive;
    to->bytes_normal += t.bytes_normal;
    to->bytes_overdrive += t.bytes_overdrive;
    to->bits_normal += t.bits_normal;
    to->bits_overdrive += t.bits_overdrive;
    to->pulses += t.pulses;
    to->driver_calls += t.driver_calls;
    to->fresh_commands += t.fresh_commands;
    to->bus_ns += t.bus_ns;
    for (const auto &kv : t.by_command) {
        to->by_command[kv.first].transfers += kv.second.transfers;
        to->by_command[kv.first].bus_ns += kv.second.bus_ns;
    }
}

Traffic ParseTrace();

}  // namespace

// Leaves the drain's CPU time alone; TakeDrainCpuNs resets that.
void ClearTrace() {
    ControlFor(Driver::Fallback).clear();
    ControlFor(Driver::Native).clear();
    g_drained = Traffic();
}

// Adds the parsed events to g_drained before clearing them. Call it between transfers: one that is
// still open is booked here, and its remaining bytes would count as a new transfer under their own
// first byte.
void DrainTrace() {
    const uint64_t t0 = ProcessCpuNs();
    AddTraffic(&g_drained, ParseTrace());
    ControlFor(Driver::Fallback).clear();
    ControlFor(Driver::Native).clear();
    g_drain_cpu_ns += ProcessCpuNs() - t0;
}

uint64_t TakeDrainCpuNs() {
    const uint64_t ns = g_drain_cpu_ns;
    g_drain_cpu_ns = 0;
    return ns;
}

Traffic ReadTrace() {
    Traffic t = g_drained;
    AddTraffic(&t, ParseTrace());
    // The simulator's own trace is not cleared, so a second call returns what is still in it,
    // without the drained part.
    g_drained = Traffic();
    return t;
}

namespace {

// Walks the events in order and books a transfer whenever a reset or the end closes it. A
// standard-speed reset, 55, eight RomCode bytes and F0 become one "55 F0" transfer of 960 + 10 x
// 560 = 6560 us.
Traffic ParseTrace() {
    constexpr uint32_t kMatchRom = 0x55;
    constexpr size_t kCommandAfterMatch = 9;
    const Control &c = ControlFor(g_traced);
    Traffic t;
    std::set<uint32_t> calls;
    std::vector<uint32_t> written;  // bytes of the open transfer
    std::string label = "(no reset)";
    uint64_t transfer_ns = 0;
    auto close = [&] {
        // The first reset finds nothing open and must not book an empty transfer.
        if (transfer_ns == 0 && written.empty()) return;
        // The label serves transfers without a byte, such as a reset followed by bit slots.
        std::string key = label;
        if (!written.empty()) {
            char text[8];
            std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(written[0]));
            key = text;
            // Index 9 is the byte behind 55 and eight RomCode bytes; a shorter transfer keeps the
            // key "55".
            if (written[0] == kMatchRom && written.size() > kCommandAfterMatch) {
                std::snprintf(text, sizeof text, " %02X", static_cast<unsigned>(written[kCommandAfterMatch]));
                key += text;
            }
        }
        Traffic::Share &share = t.by_command[key];
        ++share.transfers;
        share.bus_ns += transfer_ns;
        written.clear();
        transfer_ns = 0;
        label = "(no reset)";
    };
    const int32_t n = c.count();
    for (int32_t i = 0; i < n; ++i) {
        SkeinSimEvent e{};
        if (!c.get(i, &e)) break;
        // Added before the kind is looked at, so events of other kinds count in the total but in
        // no transfer.
        t.bus_ns += e.duration_ns;
        const bool od = e.speed != 0;
        switch (e.kind) {
            case SKEINSIM_EVENT_RESET:
                close();
                label = "reset";
                (od ? t.resets_overdrive : t.resets_normal) += 1;
                ++t.fresh_commands;
                break;
            case SKEINSIM_EVENT_BYTE:
                (od ? t.bytes_overdrive : t.bytes_normal) += 1;
                written.push_back(e.written);
                break;
            case SKEINSIM_EVENT_BIT: (od ? t.bits_overdrive : t.bits_normal) += 1; break;
            case SKEINSIM_EVENT_PULSE: ++t.pulses; break;
            default: continue;
        }
        transfer_ns += e.duration_ns;
        // Events of one driver call share a block number, so the size of the set is the number of
        // calls.
        calls.insert(e.block);
    }
    // No reset follows the last transfer, so it is booked here.
    close();
    t.driver_calls = static_cast<int>(calls.size());
    return t;
}

}  // namespace

}  // namespace zumf_bench
