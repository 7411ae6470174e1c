// SPDX-License-Identifier: MIT
#include "sim_bus.h"

#include <gtest/gtest.h>

#include "fault_port.h"
#include "net_server.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include "win32/registry_import.h"
#endif

namespace zumf_test {

namespace {

// Keeps a simulated bus as files in a temporary directory and runs library sessions on it. Add
// collects devices in memory, Save writes them to the JSON bus file, Start opens a session, and
// Memory and Status read the file back. The constructor points the process environment at its
// directory and registry file, so the most recently constructed bus is the one in effect. Trace,
// ClearTrace and BusTimeNs bypass the session and call the simulator module directly. The free
// functions build ROM numbers and records, convert hex, handle files and run programs.
uint8_t Crc8Ref(const uint8_t *data, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
    }
    return crc;
}

// LoadControl fills these pointers together; a null count means the module has not been loaded
// yet.
struct Control {
    int32_t (*count)() = nullptr;
    int32_t (*get)(int32_t, SkeinSimEvent *) = nullptr;
    void (*clear)() = nullptr;
    uint64_t (*bus_time)() = nullptr;
};

// The simulator build behind a driver: the fault-injecting driver wraps the fallback build.
Driver SimulatorOf(Driver driver) { return driver == Driver::Native ? Driver::Native : Driver::Fallback; }

Control LoadControl(Driver driver) {
    // Same path as the registry names, so this is the instance the library loaded.
    void *module = dlopen(DriverPath(SimulatorOf(driver)), RTLD_NOW);
    if (!module) throw std::runtime_error(std::string("cannot open simulator: ") + dlerror());
    Control c;
    c.count = reinterpret_cast<int32_t (*)()>(dlsym(module, "SkeinSimTraceCount"));
    c.get = reinterpret_cast<int32_t (*)(int32_t, SkeinSimEvent *)>(dlsym(module, "SkeinSimTraceGet"));
    c.clear = reinterpret_cast<void (*)()>(dlsym(module, "SkeinSimTraceClear"));
    c.bus_time = reinterpret_cast<uint64_t (*)()>(dlsym(module, "SkeinSimBusTimeNs"));
    // Checking all four here lets the callers use the pointers without testing them.
    if (!c.count || !c.get || !c.clear || !c.bus_time) throw std::runtime_error("simulator lacks its trace interface");
    return c;
}

// Keeps one slot per simulator build, filled on first use. If LoadControl throws, the slot stays
// empty and the next call tries again.
const Control &ControlFor(Driver driver) {
    static Control fallback, native;
    Control &c = SimulatorOf(driver) == Driver::Native ? native : fallback;
    if (!c.count) c = LoadControl(driver);
    return c;
}

}  // namespace

// The serial is stored low byte first, so 0x0102 gives rom[1] = 0x02 and rom[2] = 0x01. Its top 16
// bits are dropped, and the last byte is the CRC of the seven before it.
Rom MakeRom(uint8_t family, uint64_t serial) {
    Rom rom(8);
    rom[0] = family;
    for (int i = 0; i < 6; ++i) rom[1 + i] = static_cast<uint8_t>(serial >> (8 * i));
    rom[7] = Crc8Ref(rom.data(), 7);
    return rom;
}

// An odd last digit is ignored: "ABC" gives the single byte 0xAB. A pair such as "zz" makes
// std::stoi throw.
std::vector<uint8_t> FromHex(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> FileEntryRecord(const std::string &name, int extension) {
    std::vector<uint8_t> e(ZUMF_FILE_ENTRY_SIZE, 0);
    std::string padded = name;
    // Pads or cuts to exactly the four bytes that memcpy reads: "AB" gains two spaces, "ABCDE"
    // becomes "ABCD".
    padded.resize(4, ' ');
    std::memcpy(e.data() + ZUMF_FILE_ENTRY_NAME, padded.data(), 4);
    e[ZUMF_FILE_ENTRY_EXTENSION] = static_cast<uint8_t>(extension);
    return e;
}

std::string Hex(const std::vector<uint8_t> &bytes) {
    static const char *digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

Rom RomFromHex(const std::string &hex) { return FromHex(hex); }
std::string RomHex(const Rom &rom) { return Hex(rom); }

#ifdef FAULTPORT_PATH
constexpr const char *kFaultyPath = FAULTPORT_PATH;
#else
constexpr const char *kFaultyPath = "";
#endif

#ifdef SKEINNET_PATH
constexpr const char *kNetworkPath = SKEINNET_PATH;
#else
constexpr const char *kNetworkPath = "";
#endif

// WriteRegistry puts the same build paths into its TYPE values. The two must stay in step, or
// LoadControl would open another module than the one the library uses and read the wrong trace.
const char *DriverPath(Driver driver) {
    switch (driver) {
        case Driver::Network:
            return kNetworkPath;
        case Driver::Native:
            return SKEINSIM_NATIVE_PATH;
        case Driver::Faulty:
            return kFaultyPath;
        default:
            return SKEINSIM_PATH;
    }
}

std::string DriverName(Driver driver) {
    switch (driver) {
        case Driver::Native:
            return "Native";
        case Driver::Faulty:
            return "Faulty";
        case Driver::Network:
            return "Network";
        default:
            return "Fallback";
    }
}

int16_t PortType(Driver driver) {
    switch (driver) {
        case Driver::Native:
            return kNativePortType;
        case Driver::Faulty:
            return kFaultyPortType;
        case Driver::Network:
            return kNetworkPortType;
        default:
            return kFallbackPortType;
    }
}

bool FaultyAvailable() { return kFaultyPath[0] != '\0'; }

bool NetworkAvailable() {
#ifdef ZUMF_SERVE_AVAILABLE
    return kNetworkPath[0] != '\0';
#else
    return false;
#endif
}

std::string MakeTempDir(const std::string &prefix) {
    // Forward slashes on Windows too: the path goes into .reg files, where a backslash escapes.
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).generic_string();
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

void RemoveTree(const std::string &path) {
    // With an error code, a failed removal is ignored instead of thrown, which matters because the
    // SimBus destructor calls this.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// A file that cannot be opened yields an empty string, not an error; BusFile would then throw from
// the JSON parser.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

SimBus::SimBus(Driver driver, int port_number)
    : state(ZUMF_STATE_BUFFER_SIZE, 0),
      driver_(driver),
      session_driver_(driver),
      port_type_(PortType(driver)),
      port_number_(port_number),
      dir_(MakeTempDir("zumf-sim-")) {
    setenv("SKEINSIM_DIR", dir_.c_str(), 1);
    setenv("ZUMF32_REGISTRY", RegistryPath().c_str(), 1);
    WriteRegistry();
    // The fault configuration lives in the loaded driver, not in this object, so faults set for an
    // earlier bus are cleared here.
    if (driver == Driver::Faulty) FaultPort::Off();
}

SimBus::~SimBus() {
    // The session is closed while its bus file still exists.
    End();
    RemoveTree(dir_);
}

std::string SimBus::BusFilePath() const { return dir_ + "/bus" + std::to_string(port_number_) + ".json"; }
std::string SimBus::RegistryPath() const { return dir_ + "/registry.reg"; }

// Each call rewrites the whole file. The extra text lasts only until the next call, while
// network_lines_ is kept and written every time.
void SimBus::WriteRegistry(const std::string &extra) const {
    std::string reg = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n";
    reg += std::string("\"TYPE1\"=\"") + SKEINSIM_PATH + "\"\n";
    reg += std::string("\"TYPE2\"=\"") + SKEINSIM_NATIVE_PATH + "\"\n";
    if (FaultyAvailable()) reg += std::string("\"TYPE3\"=\"") + kFaultyPath + "\"\n";
    if (kNetworkPath[0]) reg += std::string("\"TYPE4\"=\"") + kNetworkPath + "\"\n";
    reg += "\"DefaultPortNum\"=\"" + std::to_string(port_number_) + "\"\n";
    reg += "\"DefaultPortType\"=\"" + std::to_string(port_type_) + "\"\n";
    reg += extra;
    // This text opens a section of its own, so it must come last; values placed after it would
    // land under the Network key.
    reg += network_lines_;
    WriteFile(RegistryPath(), reg);
#ifdef _WIN32
    ImportRegistryFile(RegistryPath());  // the library reads the real registry there
#endif
}

SimBus &SimBus::Add(const DeviceSpec &device) {
    devices_.push_back(device);
    return *this;
}

SimBus &SimBus::Add(const Rom &rom, bool alarm) {
    DeviceSpec d;
    d.rom = rom;
    d.alarm = alarm;
    return Add(d);
}

void SimBus::Save() {
    nlohmann::json doc;
    doc["devices"] = nlohmann::json::array();
    for (const DeviceSpec &d : devices_) {
        // Starts from the free-form fields, so the named ones below win over equal keys. Empty
        // memory or status is not written, which leaves a value given in extra in place.
        nlohmann::json j = d.extra;
        j["rom"] = RomHex(d.rom);
        if (!d.memory.empty()) j["memory"] = Hex(d.memory);
        if (!d.status.empty()) j["status"] = Hex(d.status);
        j["alarm"] = d.alarm;
        doc["devices"].push_back(j);
    }
    WriteFile(BusFilePath(), doc.dump(1));
}

int32_t SimBus::Start() {
    // An open session is returned whatever driver it uses; the overload below is the one that
    // switches drivers.
    if (handle > 0) return handle;
    return Start(driver_);
}

int32_t SimBus::Start(Driver driver) {
    const int16_t type = PortType(driver);
    // Bits 4 to 7 of a handle hold its port type: 0x35 >> 4 & 0x0F is 3. A session of the same
    // type is reused, and one of another type is ended first.
    if (handle > 0 && ((handle >> 4) & 0x0F) == type) return handle;
    End();
    session_driver_ = driver;
#ifndef _WIN32
    if (driver == Driver::Network && !server_ && NetworkAvailable()) {
        // The server's own port is the simulator's fallback build on the same bus file.
        const std::string local = std::to_string(kFallbackPortType) + ":" + std::to_string(port_number_);
        // TCP port 0 lets the system pick a free one, so the URL is known only once this
        // constructor returns. The registry is therefore rewritten afterwards and before the
        // session starts. The server is kept for later network sessions.
        server_ = std::make_shared<NetServer>(std::vector<std::string>{"--port", local, "--listen", "127.0.0.1:0"}, ProgramEnvironment(),
                                              dir_ + "/serve.log");
        network_lines_ = NetworkRegistry({{port_number_, server_->url() + "/" + local}});
        WriteRegistry();
    }
#endif
    // A result that is not positive is stored too; the handle > 0 tests treat it as no session, so
    // the next Start tries again.
    handle = QXExtendedStartSession(static_cast<int16_t>(port_number_), type, nullptr);
    return handle;
}

void SimBus::End() {
    if (handle > 0) QXEndSession(handle);
    handle = 0;
}

// The library call takes the ROM number as eight 16-bit values holding one byte each, hence the
// widening here and the narrowing in Current.
int16_t SimBus::Select(const Rom &rom) {
    int16_t r[8];
    for (int i = 0; i < 8; ++i) r[i] = rom[i];
    return QXRom(handle, sb(), r);
}

Rom SimBus::Current() {
    int16_t r[8] = {0};
    QXRom(handle, sb(), r);
    Rom rom(8);
    for (int i = 0; i < 8; ++i) rom[i] = static_cast<uint8_t>(r[i]);
    return rom;
}

nlohmann::json SimBus::BusFile() const { return nlohmann::json::parse(ReadFile(BusFilePath())); }

// Matches on the upper-case hex text that Save writes. An unknown device and one without a
// "memory" field both give an empty result.
std::vector<uint8_t> SimBus::Memory(const Rom &rom) const {
    const nlohmann::json file = BusFile();  // a range over a member of a temporary would dangle
    for (const auto &d : file.at("devices"))
        if (d.value("rom", "") == RomHex(rom)) return FromHex(d.value("memory", ""));
    return {};
}

std::vector<uint8_t> SimBus::Status(const Rom &rom) const {
    const nlohmann::json file = BusFile();
    for (const auto &d : file.at("devices"))
        if (d.value("rom", "") == RomHex(rom)) return FromHex(d.value("status", ""));
    return {};
}

std::vector<SkeinSimEvent> SimBus::Trace() const {
    if (session_driver_ == Driver::Network) {
        ADD_FAILURE() << "the transfer trace of a network session is in the server's process";
        return {};
    }
    const Control &c = ControlFor(session_driver_);
    std::vector<SkeinSimEvent> events(static_cast<size_t>(c.count()));
    for (size_t i = 0; i < events.size(); ++i) c.get(static_cast<int32_t>(i), &events[i]);
    return events;
}

void SimBus::ClearTrace() const { ControlFor(session_driver_).clear(); }
uint64_t SimBus::BusTimeNs() const { return ControlFor(session_driver_).bus_time(); }

// Splits the written bytes into blocks at each reset: reset, CC, 44, reset, 33 gives two resets,
// three bytes and the blocks {CC, 44} and {33}. Bytes before the first reset get a block of their
// own, and single bits are counted but join no block.
TrafficSummary Summarise(const std::vector<SkeinSimEvent> &events) {
    TrafficSummary s;
    for (const SkeinSimEvent &e : events) {
        if (e.kind == SKEINSIM_EVENT_RESET) {
            ++s.resets;
            s.blocks.emplace_back();
        } else if (e.kind == SKEINSIM_EVENT_BYTE) {
            ++s.bytes;
            if (s.blocks.empty()) s.blocks.emplace_back();
            s.blocks.back().push_back(static_cast<uint8_t>(e.written));
        } else if (e.kind == SKEINSIM_EVENT_BIT) {
            ++s.bits;
        }
    }
    return s;
}

#ifndef _WIN32  // Windows: sim_bus_win32.cpp
// Uses files instead of pipes for the three streams, so large output cannot fill a pipe and stall
// the program while the parent waits. argv[0] must be a path, since execv does not search PATH.
ProcessResult RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &stdin_text) {
    ProcessResult result;
    std::string dir = MakeTempDir("zumf-run-");
    std::string out_path = dir + "/out", err_path = dir + "/err", in_path = dir + "/in";
    WriteFile(in_path, stdin_text);
    pid_t pid = fork();
    if (pid == 0) {
        // putenv keeps the pointer it is given, so each entry gets its own copy. The entries add
        // to or replace the inherited environment.
        for (const std::string &kv : env) putenv(strdup(kv.c_str()));
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, which exit would run and flush a second time.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit gives its own code; death by signal 9 gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFile(out_path);
    result.err = ReadFile(err_path);
    RemoveTree(dir);
    return result;
}
#endif

}  // namespace zumf_test
