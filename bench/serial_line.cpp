// SPDX-License-Identifier: MIT
// serial_line_bench: what the serial-line driver costs on the emulated line (skeinsim-line on a
// pseudo-terminal), next to the simulated bus reached directly: round trips per device searched,
// per 32-byte page read, bytes on the line per payload byte, and wall time per page read.
//   serial_line_bench [--json FILE] [--check]
// --check exits 1 when a search costs more than 70 round trips per device found or a page read
// more than 3 (counts, not times: the same on every machine).
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_bus.h"
#include "skeinserial_control.h"
#include "skeinsim_control.h"
#include "zumf32.h"

namespace {

using zumf_bench::Bytes;
using zumf_bench::Hex;
using zumf_bench::MakeRom;
using zumf_bench::WriteText;

// These match the TYPE1, TYPE2 and TYPE5 values that main writes to the registry file, so a number
// changed here has to change there too.
constexpr int16_t kSimType = 1, kNativeType = 2, kSerialType = 5;
constexpr int kPageReads = 2000;
// The largest payload a 32-byte page holds as a packet: 1 length byte + 29 data bytes + 2 CRC16
// bytes = 32.
constexpr int kPayload = 29;

// A running line emulator child. The object owns the process and the write end of the pipe on its
// stdin; path is the first line the child prints, which main registers as the serial port. The
// constructor blocks until that line has arrived.
struct Line {
    pid_t pid = -1;
    int in = -1;
    std::string path;
    explicit Line(int port) {
        int a[2], b[2];
        if (pipe(a) != 0 || pipe(b) != 0) std::exit(2);
        pid = fork();
        if (pid == 0) {
            dup2(a[0], 0);
            dup2(b[1], 1);
            execl(SKEINSIM_LINE_PATH, SKEINSIM_LINE_PATH, "--port", std::to_string(port).c_str(), "--driver",
                  SKEINSIM_PATH, static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit leaves the stdio buffers and exit handlers
            // copied from the parent alone.
            _exit(127);
        }
        // The parent gives up the child's ends. With its copy of b[1] closed, the read below
        // returns 0 once the child is gone, so a child that dies early ends the loop instead of
        // blocking it.
        close(a[0]);
        close(b[1]);
        in = a[1];
        char c;
        while (read(b[0], &c, 1) == 1 && c != '\n') path += c;
        close(b[0]);
    }
    // Waits for the child to be gone, so the next pass of the loop in main starts its own emulator
    // on the same port only after this one has ended.
    ~Line() {
        close(in);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

template <typename F>
F Symbol(const char *path, const char *name) {
    // dlopen on a library that is already loaded gives the same instance, so the functions found
    // here see the counters and trace of the driver the session uses. The handle is never closed,
    // which keeps the returned pointers valid.
    return reinterpret_cast<F>(dlsym(dlopen(path, RTLD_NOW), name));
}

struct Figures {
    double round_trips_per_device = 0;  // serial: exchanges; simulator: driver calls
    double round_trips_per_page = 0;
    double line_bytes_per_payload_byte = 0;  // serial: bytes on the serial line; simulator: bus bytes
    double wall_us_per_page = 0;
    double bus_us_per_page = 0;  // modelled bus time (simulator only)
};

// Driver calls in the simulator's trace since the last clear.
uint64_t SimCalls(const char *driver) {
    // One driver call can leave several events, all with the same block number, so the distinct
    // numbers are counted: events in blocks 7, 7 and 8 make 2 calls.
    auto count = Symbol<int32_t (*)()>(driver, "SkeinSimTraceCount");
    auto get = Symbol<int32_t (*)(int32_t, SkeinSimEvent *)>(driver, "SkeinSimTraceGet");
    std::set<uint32_t> calls;
    for (int32_t i = 0, n = count(); i < n; ++i) {
        SkeinSimEvent e{};
        if (get(i, &e)) calls.insert(e.block);
    }
    return calls.size();
}

uint64_t SimBytes(const char *driver) {
    auto count = Symbol<int32_t (*)()>(driver, "SkeinSimTraceCount");
    auto get = Symbol<int32_t (*)(int32_t, SkeinSimEvent *)>(driver, "SkeinSimTraceGet");
    uint64_t bytes = 0;
    for (int32_t i = 0, n = count(); i < n; ++i) {
        SkeinSimEvent e{};
        // Only whole-byte events count as bus bytes; every other kind of event adds nothing.
        if (get(i, &e)) bytes += e.kind == SKEINSIM_EVENT_BYTE ? 1 : 0;
    }
    return bytes;
}

int SearchAll(int32_t h, std::vector<uint8_t> &sb) {
    int found = 0;
    // Any result but 1 ends the search, an error as well as the end of the bus, so the caller has
    // to compare the count with the number of devices it expects.
    for (int16_t r = QXFirst(h, sb.data()); r == 1; r = QXNext(h, sb.data())) ++found;
    return found;
}

// port 0: the emulated line's bus; port 1: the same devices for the simulator reached directly.
Figures Measure(int16_t type, int port, const Bytes &nvram, int devices, bool *ok) {
    Figures f;
    const bool serial = type == kSerialType;
    // A serial run gets the path of the fallback simulator here, but its trace functions are then
    // only looked up: the lambdas below go to the serial driver's counters instead.
    const char *sim = type == kNativeType ? SKEINSIM_NATIVE_PATH : SKEINSIM_PATH;
    auto serial_get = serial ? Symbol<int32_t (*)(int32_t, SkeinSerialTraffic *)>(SKEINSERIAL_PATH, "SkeinSerialTrafficGet") : nullptr;
    auto serial_clear = serial ? Symbol<void (*)()>(SKEINSERIAL_PATH, "SkeinSerialTrafficClear") : nullptr;
    auto sim_clear = Symbol<void (*)()>(sim, "SkeinSimTraceClear");
    auto sim_time = Symbol<uint64_t (*)()>(sim, "SkeinSimBusTimeNs");

    const int32_t h = QXExtendedStartSession(static_cast<int16_t>(port), type, nullptr);
    if (h <= 0) {
        std::fprintf(stderr, "serial_line_bench: no session on %d:%d\n", type, port);
        std::exit(1);
    }
    std::vector<uint8_t> sb(ZUMF_STATE_BUFFER_SIZE, 0);
    auto clear = [&] { serial ? serial_clear() : sim_clear(); };
    auto trips = [&] {
        if (!serial) return SimCalls(sim);
        SkeinSerialTraffic t{};
        serial_get(port, &t);
        return t.round_trips;
    };
    auto line_bytes = [&] {
        if (!serial) return SimBytes(sim);
        SkeinSerialTraffic t{};
        serial_get(port, &t);
        return t.line_bytes;
    };

    // Starting the session may cause traffic of its own; clearing here leaves only the search in
    // the count.
    clear();
    const int found = SearchAll(h, sb);
    *ok = *ok && found == devices;
    f.round_trips_per_device = static_cast<double>(trips()) / found;

    int16_t rom[8];
    // QXRom takes the ROM as eight 16-bit values, one byte in each, so the bytes are widened one
    // by one.
    for (int i = 0; i < 8; ++i) rom[i] = nvram[static_cast<size_t>(i)];
    QXRom(h, sb.data(), rom);
    std::vector<uint8_t> data(kPayload, 0x5A), back(32);
    QXWritePacket(h, sb.data(), 4, data.data(), kPayload);
    // Drops the search, the selection and the packet write, so that the figures below cover the
    // page reads alone.
    clear();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPageReads; ++i)
        if (QXReadPacket(h, sb.data(), 4, back.data(), 32) != kPayload) *ok = false;
    // The clock is read before trips() and line_bytes() run, so walking the trace is not part of
    // the wall time.
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    f.round_trips_per_page = static_cast<double>(trips()) / kPageReads;
    // The divisor is the payload delivered, 2000 reads of 29 bytes = 58000 bytes, not the 32 bytes
    // a page occupies.
    f.line_bytes_per_payload_byte = static_cast<double>(line_bytes()) / (kPageReads * kPayload);
    f.wall_us_per_page = us / kPageReads;
    // Nanoseconds to microseconds, then per read. A serial run leaves the field at 0.
    if (!serial) f.bus_us_per_page = sim_time() / 1000.0 / kPageReads;
    QXEndSession(h);
    return f;
}

nlohmann::json ToJson(const Figures &f) {
    return {{"round_trips_per_device_searched", f.round_trips_per_device},
            {"round_trips_per_page_read", f.round_trips_per_page},
            {"line_bytes_per_payload_byte", f.line_bytes_per_payload_byte},
            {"wall_us_per_page_read", f.wall_us_per_page},
            {"bus_us_per_page_read", f.bus_us_per_page}};
}

}  // namespace

// Exits with 2 for bad usage, with 1 for a wrong result or, under --check, a missed target, and
// with 0 otherwise.
int main(int argc, char **argv) {
    std::string json_path;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json" && i + 1 < argc) json_path = argv[++i];
        else if (a == "--check") check = true;
        else {
            std::fprintf(stderr, "usage: serial_line_bench [--json FILE] [--check]\n");
            return 2;
        }
    }
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/serial-line-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    // Set before the first session and before Line forks, so that this process and the emulator
    // child work with the same directory.
    setenv("SKEINSIM_DIR", dir.c_str(), 1);
    setenv("ZUMF32_REGISTRY", (dir + "/registry.reg").c_str(), 1);

    nlohmann::json report = nlohmann::json::object();
    bool ok = true;
    bool within = true;
    for (int devices : {1, 10}) {
        const Bytes nvram = MakeRom(0x0C, 0x00BEEF);
        std::string bus = "{\"devices\": [{\"rom\": \"" + Hex(nvram) + "\"}";
        // The serial numbers are distinct: 0x1000 + 77 = 4173 for i = 1 up to 4789 for i = 9, none
        // of them the first device's 0xBEEF = 48879.
        for (int i = 1; i < devices; ++i) bus += ",{\"rom\": \"" + Hex(MakeRom(0x0C, 0x1000 + 77u * i)) + "\"}";
        bus += "]}";
        WriteText(dir + "/bus0.json", bus);
        WriteText(dir + "/bus1.json", bus);
        // Has to come after bus0.json is written and before the registry, which needs line.path
        // for Port0. The emulator lives until the end of this pass.
        Line line(0);
        WriteText(dir + "/registry.reg", std::string("Windows Registry Editor Version 5.00\n\n") +
                                             "[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n"
                                             "\"TYPE1\"=\"" SKEINSIM_PATH "\"\n\"TYPE2\"=\"" SKEINSIM_NATIVE_PATH "\"\n"
                                             "\"TYPE5\"=\"" SKEINSERIAL_PATH "\"\n\n"
                                             "[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00\\SerialLine]\n"
                                             "\"Port0\"=\"" + line.path + "\"\n");
        const std::string key = std::to_string(devices) + "_devices";
        const Figures serial = Measure(kSerialType, 0, nvram, devices, &ok);
        const Figures fallback = Measure(kSimType, 1, nvram, devices, &ok);
        const Figures native = Measure(kNativeType, 1, nvram, devices, &ok);
        report[key] = {{"serial_line", ToJson(serial)}, {"simulator_fallback", ToJson(fallback)},
                       {"simulator_native", ToJson(native)}};
        std::printf("%-10s %-20s %12s %12s %14s %12s %12s\n", key.c_str(), "driver", "rt/device", "rt/page",
                    "bytes/payload", "wall us/pg", "bus us/pg");
        for (const auto &[name, f] : {std::pair<const char *, Figures>{"serial line", serial},
                                      {"simulator (fallback)", fallback}, {"simulator (native)", native}})
            std::printf("%-10s %-20s %12.2f %12.2f %14.2f %12.1f %12.1f\n", "", name, f.round_trips_per_device,
                        f.round_trips_per_page, f.line_bytes_per_payload_byte, f.wall_us_per_page,
                        f.bus_us_per_page);
        // Only the serial line is held to the targets, and both device counts must meet them: with
        // 10 devices a search may take up to 700 round trips.
        within = within && serial.round_trips_per_device <= 70 && serial.round_trips_per_page <= 3;
    }
    report["targets_met"] = within;
    if (!json_path.empty()) std::ofstream(json_path) << report.dump(2) << "\n";
    // Removed before the results are judged, so the failing returns below leave no directory
    // behind either.
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "serial_line_bench: could not remove %s\n", dir.c_str());
    // A wrong result fails the run with or without --check; only the round-trip targets depend on
    // that option.
    if (!ok) {
        std::fprintf(stderr, "serial_line_bench: a search or page read gave a wrong result\n");
        return 1;
    }
    if (check && !within) {
        std::fprintf(stderr, "serial_line_bench: round-trip targets missed\n");
        return 1;
    }
    return 0;
}
