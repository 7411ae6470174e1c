// SPDX-License-Identifier: MIT
#include "workloads.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "zumf32.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Defined when the Valgrind header is found. Without it, Measure still runs the two iterations of
// callgrind mode but places no collection markers around them.
#define ZUMF_BENCH_HAS_CALLGRIND 1
#endif

namespace zumf_bench {

namespace {

constexpr uint8_t kNvram64k = 0x0C;   // 256 pages, memory type 1
constexpr uint8_t kEprom64k = 0x0F;   // 256 pages, memory type 3, status memory
constexpr int kEpromStatusBytes = 64 * 8;
// A status page holds 8 bytes, so byte 64 / 8 is page 8. Four such pages give 4 * 64 = 256 bits,
// one for each page of the 64K-bit memory.
constexpr int kEpromBitmapStatusByte = 64;  // status page 8: the used-page bits
constexpr int kEpromBitmapStatusPages = 4;
constexpr int kEpromPageBytes = 37;         // redirection byte, its CRC16, 32 bytes, their CRC16
constexpr int kEpromStatusPageBytes = 10;   // 8 status bytes and their CRC16
constexpr int kJobFileBytes = 2048;
// Leaves room above the largest file written here (7000 bytes) and still fits the int16_t length
// that QXReadFile takes.
constexpr int16_t kReadCapacity = 8192;
// At about 200 events a device, 2000 devices make about 400,000 events, well under the 2^20
// (1,048,576) the simulator keeps, so nothing is dropped between two drains.
constexpr int kDevicesPerDrain = 2000;

// The reason for the latest failure, shared by the lambdas and Measure. Measure clears it before
// each prepare and copies it into the result's error when prepare or the operation returns false.
std::string g_why;

// Returns false so that a lambda can record its reason and fail in one return statement.
bool Fail(const std::string &why) {
    g_why = why;
    return false;
}

// File contents that hold no 0xFF byte, so that every byte of an EPROM packet needs programming.
Bytes Pattern(int n) {
    Bytes out(static_cast<size_t>(n));
    // The remainder modulo 251 is at most 250, which keeps 0xFF out. The first bytes are 11, 48,
    // 85; at i = 7 the sum 270 wraps to 19. Because 251 is prime the sequence repeats only after
    // 251 bytes, so neighbouring pages hold different data.
    for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 37 + 11) % 251);
    return out;
}

// A FileEntry naming a file of the current directory.
Bytes Entry(const std::string &name, int extension) {
    Bytes e(ZUMF_FILE_ENTRY_SIZE, 0);
    // The name field is four bytes, blank padded and without a terminator: "F07" becomes "F07 ",
    // "DATA" stays as it is, and a longer name is cut to four characters.
    const std::string padded = (name + "    ").substr(0, 4);
    std::memcpy(e.data() + ZUMF_FILE_ENTRY_NAME, padded.data(), 4);
    e[ZUMF_FILE_ENTRY_EXTENSION] = static_cast<uint8_t>(extension);
    return e;
}

// Creates the file and writes all of data in one call. Returns the negative code of a failed
// create, otherwise the result of the write, which callers compare with the data size; for an
// empty file they expect 0.
int16_t PutFile(Bus &bus, const std::string &name, int extension, const Bytes &data) {
    Bytes e = Entry(name, extension);
    int16_t space = 0;
    const int16_t h = QXCreateFile(bus.handle(), bus.state(), &space, e.data());
    if (h < 0) return h;
    // QXWriteFile gets a pointer to mutable bytes, so it is handed a copy and the caller's const
    // data stays usable for the later comparison.
    Bytes copy = data;
    return QXWriteFile(bus.handle(), bus.state(), h, copy.data(), static_cast<int16_t>(copy.size()));
}

// Opens, reads and closes a file; the read's result (bytes in out), or the open's failure.
int16_t GetFile(Bus &bus, const std::string &name, int extension, Bytes *out) {
    Bytes e = Entry(name, extension);
    const int16_t h = QXOpenFile(bus.handle(), bus.state(), e.data());
    if (h < 0) return h;
    // The buffer has to have its full size before the read, since the library writes into it
    // through a raw pointer. Afterwards it is cut to the bytes returned, or emptied if the read
    // failed, so callers can compare it directly with the expected data.
    out->resize(static_cast<size_t>(kReadCapacity));
    const int16_t n = QXReadFile(bus.handle(), bus.state(), h, out->data(), kReadCapacity);
    QXCloseFile(bus.handle(), bus.state(), h);
    out->resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

// A page packet: length, data, complemented CRC16 seeded with the page, low byte first.
Bytes Packet(int page, const Bytes &data) {
    Bytes out;
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers the length byte and the data, which is why it is computed before its own
    // bytes are appended. The complement is taken in int width and the cast brings it back to 16
    // bits.
    const uint16_t crc = static_cast<uint16_t>(~QXCRC(static_cast<int16_t>(out.size()), out.data(), page, 1));
    out.push_back(static_cast<uint8_t>(crc));
    out.push_back(static_cast<uint8_t>(crc >> 8));
    return out;
}

// A formatted, otherwise blank 64K-bit EPROM: an empty root on page 0 whose bitmap lives in
// status pages 8-11, and page 0 marked used there.
DeviceImage FormattedEprom(const Bytes &rom) {
    DeviceImage d;
    d.rom = rom;
    // Blank EPROM reads as all ones, and programming can only turn ones into zeros.
    d.memory.assign(256 * kPageSize, 0xFF);
    // Eight data bytes, so the packet takes 1 + 8 + 2 = 11 bytes of page 0 and the rest of the
    // page stays blank. The values 8 and 4 name the first bitmap status page and the number of
    // such pages.
    const Bytes root = Packet(0, {0xAA, 0x00, 0x00, 0x00, 0x00, 8, kEpromBitmapStatusPages, 0x00});
    std::copy(root.begin(), root.end(), d.memory.begin());
    d.status.assign(kEpromStatusBytes, 0xFF);
    // A cleared bit means used: 0xFE clears only bit 0, which belongs to page 0.
    d.status[kEpromBitmapStatusByte] = 0xFE;
    return d;
}

// Builds the name that the filters match and the results carry. Only reads and writes include the
// speed, and a cache of "-" is left out: "read/280/overdrive/warm", "list/10/cold", "search/10".
Result Base(const std::string &group, Driver driver, int size, const std::string &unit, const std::string &speed,
            const std::string &cache) {
    Result r;
    r.group = group;
    r.driver = driver;
    r.size = size;
    r.unit = unit;
    r.speed = speed;
    r.cache = cache;
    r.name = group + "/" + std::to_string(size);
    if (group == "read" || group == "write") r.name += "/" + speed;
    if (cache != "-") r.name += "/" + cache;
    return r;
}

// Records a workload that failed before Measure could run, so it still shows up in the results as
// failed. It returns void so that the workload functions can return the call itself.
void SetupFailed(Runner &runner, Result r, const std::string &why) {
    r.ok = false;
    r.error = "setup: " + why;
    runner.results.push_back(r);
}

// The SplitMix64 generator: the state advances by a fixed odd step and the shifts and
// multiplications scramble it. The same seed gives the same sequence, so each run searches the
// same devices.
uint64_t NextRandom(uint64_t *state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// ---- Search -----------------------------------------------------------------------------

void Search(Runner &runner, Driver driver, int port, int devices, int iterations) {
    Result base = Base("search", driver, devices, "devices", "standard", "-");
    if (!runner.Wanted(base.name)) return;
    static const uint8_t families[] = {0x01, 0x10, 0x0C, 0x0F, 0x14, 0x1D};
    std::vector<DeviceImage> images;
    std::set<Bytes> seen;
    // The seed depends on the device count, so each size has its own population, the same one in
    // every run.
    uint64_t seed = 0x5EA4C4 + static_cast<uint64_t>(devices);
    while (images.size() < static_cast<size_t>(devices)) {
        const uint64_t r = NextRandom(&seed);
        // The remainder picks one of the six families, and bits 8 to 55 of the same random value
        // become the 48-bit serial number.
        Bytes rom = MakeRom(families[r % sizeof families], (r >> 8) & 0xFFFFFFFFFFFFull);
        // Two devices with the same ROM could not be told apart by a search, so a repeated ROM is
        // dropped and the loop draws again until exactly the requested number is reached.
        if (seen.insert(rom).second) images.push_back({rom, {}, {}});
    }
    Bus bus(driver, port, images);
    if (!bus.Restart()) return SetupFailed(runner, base, "session did not start");
    Result &r = runner.Measure(
        base, iterations, [] { return true; },
        [&] {
            int found = 0;
            int16_t v = QXFirst(bus.handle(), bus.state());
            while (v == 1) {
                // A device is about 200 events; the simulator keeps the newest 2^20.
                if (++found % kDevicesPerDrain == 0) DrainTrace();
                v = QXNext(bus.handle(), bus.state());
            }
            // Both conditions matter: the search must end with 0, not an error code, and must have
            // found as many devices as were put on the bus.
            if (v != 0 || found != devices) return Fail("search found " + std::to_string(found) + ", ended with " + std::to_string(v));
            return true;
        });
    // Measure returns a reference to the result stored in the runner, so the bound set here ends
    // up in the reported entry.
    r.bound = SearchBound(devices);
    r.bound_parts = "per device: 1 reset, the search command byte, 64 triplets (192 bit slots)";
}

// ---- Files on a 256-page NVRAM device: write, then reads -------------------------------

// warm: the cold read just before, in the same session, filled the cache. new_session: the same,
// but the read starts a session of its own, as a program does that lets others have the port
// between its operations; what the earlier session read is not trusted then.
struct ReadCase {
    bool overdrive;
    bool warm;
    int iterations;
    bool new_session = false;
};

// Writing a file onto a formatted device: one read of the directory page and the bitmap pages,
// then per changed page a scratchpad write and a copy.
WireCost FileWriteBound(const Bytes &formatted, const Bytes &written, bool overdrive, int *bitmap_pages,
                        int *changed) {
    // The list starts with directory page 0, followed by the bitmap pages; that is why the number
    // of bitmap pages is the list's size less one. ScratchpadWriteBound then works from the two
    // memory images and fills in the count of changed pages.
    std::vector<int> read_pages = {0};
    for (int p : BitmapPages(formatted)) read_pages.push_back(p);
    *bitmap_pages = static_cast<int>(read_pages.size()) - 1;
    WireCost bound = FileReadBound(read_pages, overdrive);
    bound += ScratchpadWriteBound(formatted, written, changed, overdrive);
    return bound;
}

// Creates and writes the file DATA.1 on the formatted device, measured against its bound.
bool MeasureWrite(Runner &runner, Bus &bus, const Bytes &rom, const DeviceImage &formatted, const Bytes &data,
                  bool overdrive, int iterations) {
    // Returns true only if the write was measured and succeeded, in which case the device holds
    // the file. On false, because the name was filtered out or a step failed, FileGroup writes the
    // file itself.
    const int size = static_cast<int>(data.size());
    Result base = Base("write", bus.driver(), size, "bytes", overdrive ? "overdrive" : "standard", "cold");
    if (!runner.Wanted(base.name)) return false;
    Result &r = runner.Measure(
        base, iterations,
        [&] {
            // Each iteration starts from the formatted image with an expired cache. Otherwise a
            // second run would find the file already there and could answer its directory read
            // from memory.
            ExpireCache();
            return bus.Restart({formatted}) && bus.Select(rom) &&
                   QXAutoOverDrive(bus.handle(), bus.state(), overdrive ? 1 : 0) == 1;
        },
        [&] {
            const int16_t n = PutFile(bus, "DATA", 1, data);
            return n == size ? true : Fail("write returned " + std::to_string(n));
        });
    if (!r.ok) return false;
    // The image left by the last iteration can stand for all of them, as each began from the same
    // formatted one.
    const DeviceImage written = bus.Read(rom);
    int bitmap_pages = 0, changed = 0;
    r.bound = FileWriteBound(formatted.memory, written.memory, overdrive, &bitmap_pages, &changed);
    r.bound_parts = "1 read of the directory page and " + std::to_string(bitmap_pages) +
                    " bitmap pages; per changed page (" + std::to_string(changed) +
                    ") a scratchpad write of the changed bytes and a copy";
    if (overdrive) r.bound_parts += "; the read carries the switch to overdrive, the rest at overdrive";
    return true;
}

// Formats a device, writes one file to it and reads that file back under several speeds and cache
// states. The steps build on each other: the formatted image is the start of each write, and the
// stored image tells which pages a read has to visit.
void FileGroup(Runner &runner, Driver driver, int port, int size, bool full) {
    // The serial is a base value plus the size. The listing, EPROM, tool and overdrive write
    // workloads use other bases, so their devices do not share a ROM with this one.
    const Bytes rom = MakeRom(kNvram64k, 0x100000u + static_cast<uint64_t>(size));
    const Bytes data = Pattern(size);
    Bus bus(driver, port, {DeviceImage{rom, {}, {}}});
    Result write = Base("write", driver, size, "bytes", "standard", "cold");
    bool wanted = runner.Wanted(write.name);
    for (const char *speed : {"standard", "overdrive"})
        for (const char *cache : {"cold", "warm"}) wanted = wanted || runner.Wanted(Base("read", driver, size, "bytes", speed, cache).name);
    if (!wanted) return;
    if (!bus.Restart() || !bus.Select(rom) || QXFormat(bus.handle(), bus.state()) != 1)
        return SetupFailed(runner, write, "format failed");
    const DeviceImage formatted = bus.Read(rom);

    const int write_iterations = !full ? 1 : size >= 2800 ? 2 : 3;
    const bool written_once = full && MeasureWrite(runner, bus, rom, formatted, data, false, write_iterations);
    // The reads need the file on the device even if the write was not measured, so it is written
    // here without timing.
    if (!written_once) {
        if (!bus.Restart({formatted}) || !bus.Select(rom) || PutFile(bus, "DATA", 1, data) != size)
            return SetupFailed(runner, write, "file write failed");
    }

    const DeviceImage stored = bus.Read(rom);
    int directory_pages = 0, file_pages = 0;
    std::vector<int> read_pages;  // in the order a read needs them
    for (const StoredEntry &e : DirectoryEntries(stored.memory, 0)) {
        if (e.name != "DATA" || e.extension != 1) continue;
        const std::vector<int> chain = ChainPages(stored.memory, 0);
        // Position of the entry's page in the directory chain, plus one: the directory pages read
        // until the entry is found. An entry on the first page gives 0 + 1 = 1; later directory
        // pages are not needed and are left out of the bound.
        directory_pages = static_cast<int>(std::find(chain.begin(), chain.end(), e.directory_page) - chain.begin()) + 1;
        const std::vector<int> file = ChainPages(stored.memory, e.start);
        file_pages = static_cast<int>(file.size());
        read_pages.assign(chain.begin(), chain.begin() + directory_pages);
        read_pages.insert(read_pages.end(), file.begin(), file.end());
    }

    // The fields are overdrive, warm, iterations and new_session. Warm reads within one session
    // get 20 iterations, the others 5; the check run, with full false, leaves out only the warm
    // overdrive read.
    std::vector<ReadCase> cases = {{false, false, 5}, {false, true, 20}, {false, true, 5, true}, {true, false, 5}};
    if (full) cases.push_back({true, true, 20});
    Bytes out;
    for (const ReadCase &c : cases) {
        const char *cache = c.new_session ? "new-session" : c.warm ? "warm" : "cold";
        Result base = Base("read", driver, size, "bytes", c.overdrive ? "overdrive" : "standard", cache);
        if (!runner.Wanted(base.name)) continue;
        if (c.warm) {  // the cold read just before fills the cache
            if (!bus.Select(rom) || GetFile(bus, "DATA", 1, &out) != size) return SetupFailed(runner, base, "read failed");
        }
        Result &r = runner.Measure(
            base, c.iterations,
            [&] {
                // A warm iteration moves the tick on by just 1, so the pages read before stay
                // fresh enough for the cache, while a cold one expires them.
                if (c.warm)
                    AdvanceTick(1);
                else
                    ExpireCache();
                // The new session has to come before the selection and the overdrive setting,
                // which are then made within it.
                if (c.new_session && !bus.NewSession()) return Fail("session did not start");
                if (!bus.Select(rom)) return Fail("select failed");
                if (QXAutoOverDrive(bus.handle(), bus.state(), c.overdrive ? 1 : 0) != 1) return Fail("overdrive mode");
                if (!c.warm) QXSkeinCom(bus.handle(), 0, 0);  // each cold read starts at standard speed
                return true;
            },
            [&] {
                const int16_t n = GetFile(bus, "DATA", 1, &out);
                // Contents are compared as well as length, so a fast read that returns wrong or
                // stale bytes counts as a failure.
                if (n != size || out != data) return Fail("read returned " + std::to_string(n));
                return true;
            });
        // A warm read in the same session should cause no traffic, so no bound is assigned. A read
        // in a new session gets the same bound as a cold one, because it must fetch the pages
        // again.
        if (c.warm && !c.new_session) {
            r.bound_parts = "nothing: every page was read within 8 s";
        } else {
            r.bound = FileReadBound(read_pages, c.overdrive);
            r.bound_parts = "1 reset, the selection, 1 command, " + std::to_string(directory_pages) + " directory page and " +
                            std::to_string(file_pages) + " file pages, each once; a new command (or the pages between) " +
                            "wherever a page does not follow the one before";
            if (c.overdrive) r.bound_parts += "; reset and overdrive match byte at standard speed, the rest at overdrive";
        }
    }
    // The last case ran with automatic overdrive on, so it is switched off before the group ends.
    QXAutoOverDrive(bus.handle(), bus.state(), 0);
}

// The file write at automatic overdrive, on a bus of its own. It runs after every other file and
// listing workload: the packet cache is the process's, so they find it as before it was added.
void WriteAtOverdrive(Runner &runner, Driver driver, int port, int size) {
    const Bytes rom = MakeRom(kNvram64k, 0x500000u + static_cast<uint64_t>(size));
    Bus bus(driver, port, {DeviceImage{rom, {}, {}}});
    Result base = Base("write", driver, size, "bytes", "overdrive", "cold");
    if (!runner.Wanted(base.name)) return;
    if (!bus.Restart() || !bus.Select(rom) || QXFormat(bus.handle(), bus.state()) != 1)
        return SetupFailed(runner, base, "format failed");
    // The formatted image is read from the device just before the call and serves as the starting
    // point of each iteration. Files of 2800 bytes or more get 2 iterations, smaller ones 3.
    MeasureWrite(runner, bus, rom, bus.Read(rom), Pattern(size), true, size >= 2800 ? 2 : 3);
}

// ---- The whole tool: zumf put and zumf cat, each its own process --------------------------

#ifdef ZUMF_TOOL_PATH
struct ToolRun {
    // True only if the tool exited with status 0 and its bus time could be read from the
    // reporter's file.
    bool ok = false;
    uint64_t bus_ns = 0;
    // Runs from just before fork until the child has been waited for, so starting the process is
    // included.
    uint64_t wall_ns = 0;
    Bytes out;
};

// A file that cannot be opened yields empty contents.
Bytes ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs zumf with args, stdin from input; the bus time comes from the preloaded reporter.
ToolRun RunTool(Driver driver, const std::vector<std::string> &args, const Bytes &input) {
    // Input, output and bus time all pass through files in SKEINSIM_DIR, which must be set before
    // any tool run.
    const std::string dir = std::getenv("SKEINSIM_DIR");
    const std::string in_path = dir + "/tool.in", out_path = dir + "/tool.out", time_path = dir + "/tool.bus_ns";
    {
        // The enclosing block closes the stream, and so flushes it, before the child opens the
        // same file as its standard input.
        std::ofstream in(in_path, std::ios::binary | std::ios::trunc);
        in.write(reinterpret_cast<const char *>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    // Removes the previous run's report. If the tool ends without writing a new one, reading the
    // time fails instead of returning the old number.
    std::remove(time_path.c_str());
    std::vector<std::string> argv_text = {ZUMF_TOOL_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers refer to the strings in argv_text, which must therefore not change or go away
    // before execv. The list ends with a null pointer, as execv requires.
    for (std::string &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    ToolRun run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(127);
        // Set in the child only, so the benchmark's own environment is untouched and the reporter
        // is loaded into the tool alone.
        setenv("LD_PRELOAD", ZUMF_BENCH_BUS_TIME_LIB, 1);
        setenv("ZUMF_BENCH_BUS_TIME_FILE", time_path.c_str(), 1);
        setenv("ZUMF_BENCH_SIMULATOR", DriverPath(driver), 1);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream buffers inherited
        // from the benchmark, which would otherwise run or be flushed twice.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return run;
    run.wall_ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    // The reporter rewrites its file whenever the tool ends a session, so the number found here is
    // from the last session end.
    std::ifstream time_in(time_path);
    unsigned long long ns = 0;
    // The time is read as the last part of this condition and only after a clean exit; otherwise
    // ns keeps its 0. The assignment to bus_ns has to stay below it.
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && static_cast<bool>(time_in >> ns);
    run.bus_ns = ns;
    run.out = ReadBytes(out_path);
    return run;
}
#endif

void ToolGroup(Runner &runner, Driver driver, int port, int size) {
#ifdef ZUMF_TOOL_PATH
    if (runner.options().callgrind) return;  // separate processes: nothing to count here
    const Bytes rom = MakeRom(kNvram64k, 0x400000u + static_cast<uint64_t>(size));
    const Bytes data = Pattern(size);
    Bus bus(driver, port, {DeviceImage{rom, {}, {}}});
    if (!bus.Restart() || !bus.Select(rom) || QXFormat(bus.handle(), bus.state()) != 1) return;
    const DeviceImage formatted = bus.Read(rom);
    // The benchmark gives up its own session here, since the tool runs as a separate process on
    // the same port.
    bus.End();
    const std::string port_text = std::to_string(PortType(driver)) + ":" + std::to_string(port);
    const int iterations = runner.options().quick ? 1 : 3;
    for (const bool overdrive : {false, true}) {
        Result put = Base("tool", driver, size, "bytes", overdrive ? "overdrive" : "standard", "cold");
        Result cat = put;
        // Named by the command and the speed, e.g. tool/put/7000/standard.
        put.name = "tool/put/" + std::to_string(size) + "/" + put.speed;
        cat.name = "tool/cat/" + std::to_string(size) + "/" + cat.speed;
        if (!runner.Wanted(put.name) && !runner.Wanted(cat.name)) continue;
        std::vector<std::string> global = {"--port", port_text};
        if (!overdrive) global.push_back("--no-overdrive");
        const std::string rom_text = Hex(rom);
        DeviceImage written;
        for (int i = 0; i < iterations; ++i) {
            // Puts the formatted image back so that each put creates the file anew, then ends the
            // session again before the tool starts.
            bus.Restart({formatted});
            bus.End();
            std::vector<std::string> args = global;
            args.insert(args.end(), {"put", rom_text, "DATA.1", "-"});
            const ToolRun p = RunTool(driver, args, data);
            if (!p.ok) {
                // Without a stored file there is nothing for cat to read, so a failed put marks
                // both results as failed.
                put.ok = cat.ok = false;
                put.error = "zumf put failed";
                cat.error = "not run: zumf put failed";
                break;
            }
            written = bus.Read(rom);
            args = global;
            args.insert(args.end(), {"cat", rom_text, "DATA.1"});
            const ToolRun c = RunTool(driver, args, {});
            if (!c.ok || c.out != data) {
                cat.ok = false;
                cat.error = "zumf cat did not return the file";
                break;
            }
            // Reached only when both commands succeeded, so the two results gain their samples in
            // pairs. The first iteration sets the reference bus time, and a later one that differs
            // clears repeatable.
            for (auto [r, run] : {std::pair<Result *, const ToolRun *>{&put, &p}, {&cat, &c}}) {
                if (i == 0) r->traffic.bus_ns = run->bus_ns;
                if (run->bus_ns != r->traffic.bus_ns) r->repeatable = false;
                r->bus_ns.push_back(run->bus_ns);
                r->wall_ns.push_back(run->wall_ns);
                ++r->iterations;
            }
        }
        if (put.ok) {
            int bitmap_pages = 0, changed = 0;
            put.bound = FileWriteBound(formatted.memory, written.memory, overdrive, &bitmap_pages, &changed);
            put.bound_parts = "as the file write: 1 read of the directory and bitmap pages, per changed page (" +
                              std::to_string(changed) + ") a scratchpad write and a copy";
        }
        if (cat.ok) {
            // The pages of the directory chain come first, then those of the file, in the order a
            // cold read goes through them.
            std::vector<int> pages = ChainPages(written.memory, 0);
            for (const StoredEntry &e : DirectoryEntries(written.memory, 0))
                if (e.name == "DATA" && e.extension == 1)
                    for (int p : ChainPages(written.memory, e.start)) pages.push_back(p);
            cat.bound = FileReadBound(pages, overdrive);
            cat.bound_parts = "as the cold file read";
        }
        runner.results.push_back(put);
        runner.results.push_back(cat);
    }
#else
    (void)runner, (void)driver, (void)port, (void)size;
#endif
}

// ---- Directory listing ------------------------------------------------------------------

void Listing(Runner &runner, Driver driver, int port, int entries) {
    const Bytes rom = MakeRom(kNvram64k, 0x200000u + static_cast<uint64_t>(entries));
    Bus bus(driver, port, {DeviceImage{rom, {}, {}}});
    Result cold = Base("list", driver, entries, "entries", "standard", "cold");
    Result warm = Base("list", driver, entries, "entries", "standard", "warm");
    if (!runner.Wanted(cold.name) && !runner.Wanted(warm.name)) return;
    if (!bus.Restart() || !bus.Select(rom) || QXFormat(bus.handle(), bus.state()) != 1)
        return SetupFailed(runner, cold, "format failed");
    for (int i = 0; i < entries; ++i) {
        // Two digits give names from F00 to F59 for the largest listing; the scheme holds for up
        // to 100 entries.
        const std::string name = "F" + std::string(1, static_cast<char>('0' + i / 10)) + std::string(1, static_cast<char>('0' + i % 10));
        if (PutFile(bus, name, 0, {}) != 0) return SetupFailed(runner, cold, "file " + name + " not written");
    }
    const DeviceImage stored = bus.Read(rom);
    // The bitmap pages count too, because a listing reads them along with the directory chain.
    const int pages = static_cast<int>(ChainPages(stored.memory, 0).size() + BitmapPages(stored.memory).size());
    // Used for both the cold and the warm measurement. It succeeds only if the walk ends with 0
    // after exactly the expected number of entries, so an error in the middle is not taken for the
    // end of the list.
    auto list = [&] {
        uint8_t e[ZUMF_FILE_ENTRY_SIZE];
        int count = 0;
        int16_t v = QXFirstFile(bus.handle(), bus.state(), e);
        if (v == ZUMF_FILE_ENTRY_RETURNED) {
            ++count;
            while ((v = QXNextFile(bus.handle(), bus.state(), e)) == 1) ++count;
        }
        if (v != 0 || count != entries) return Fail("listed " + std::to_string(count) + ", ended with " + std::to_string(v));
        return true;
    };
    // Cold comes first, so when both are wanted its pages are already in the cache for the warm
    // listing.
    for (Result *base : {&cold, &warm}) {
        const bool is_warm = base == &warm;
        if (!runner.Wanted(base->name)) continue;
        Result &r = runner.Measure(
            *base, is_warm ? 20 : 5,
            [&] {
                if (is_warm)
                    AdvanceTick(1);
                else
                    ExpireCache();
                return bus.Select(rom);
            },
            list);
        if (!is_warm) {
            r.bound = ReadBound(pages, false);
            r.bound_parts = "1 reset, the selection, 1 command, " + std::to_string(pages) +
                            " pages (the directory chain and the bitmap file, whose bytes every entry reports)";
        } else {
            r.bound_parts = "nothing: every page was read within 8 s";
        }
    }
}

// ---- Program job on a 64K-bit EPROM -----------------------------------------------------

void ProgramJob(Runner &runner, Driver driver, int port) {
    Result base = Base("job", driver, kJobFileBytes, "bytes", "standard", "cold");
    if (!runner.Wanted(base.name)) return;
    const Bytes rom = MakeRom(kEprom64k, 0x300000u);
    const DeviceImage blank = FormattedEprom(rom);
    const Bytes data = Pattern(kJobFileBytes);
    Bus bus(driver, port, {blank});
    Result &r = runner.Measure(
        base, 2,
        [&] {
            ExpireCache();
            // Programmed bits cannot be set back to one, so each iteration needs the blank image
            // again.
            return bus.Restart({blank}) && bus.Select(rom);
        },
        [&] {
            // The order is fixed: once the job exists, the file write goes into it, and
            // QXDoProgramJob then programs the device. All three calls are part of the measured
            // operation.
            if (QXCreateProgramJob(bus.handle(), bus.state()) != 1) return Fail("job not created");
            const int16_t n = PutFile(bus, "DATA", 1, data);
            if (n != kJobFileBytes) return Fail("write into the job returned " + std::to_string(n));
            const int16_t done = QXDoProgramJob(bus.handle(), bus.state());
            return done == 1 ? true : Fail("job returned " + std::to_string(done));
        });
    if (!r.ok) return;
    const DeviceImage after = bus.Read(rom);
    int data_bytes = 0, status_bytes = 0;
    // Four parts add up to the bound: the 37-byte root page, four status pages of 10 bytes each,
    // and the programming of the data bytes and status bytes in which the blank and final images
    // differ.
    r.bound = ReadBound(1, false, kEpromPageBytes);
    r.bound += StatusReadBound(kEpromBitmapStatusPages, kEpromStatusPageBytes);
    r.bound += ProgramBound(blank.memory, after.memory, &data_bytes);
    r.bound += ProgramBound(blank.status, after.status, &status_bytes);
    r.bound_parts = "1 read of the root page, 1 read of the 4 bitmap status pages; " + std::to_string(data_bytes) +
                    " data and " + std::to_string(status_bytes) +
                    " status bytes programmed (per run one selection and command, per byte data, CRC16, pulse, read-back)";
    // The programmed file reads back through the library.
    Bytes out;
    // Expiring the cache makes the check read from the device, not from pages remembered while the
    // job was written. It runs after Measure has taken its figures, so it adds nothing to them.
    ExpireCache();
    if (!bus.Select(rom) || GetFile(bus, "DATA", 1, &out) != kJobFileBytes || out != data) {
        r.ok = false;
        r.error = "the programmed file does not read back";
    }
}

// ---- Programming bytes and blocks on a 64K-bit EPROM --------------------------------------

// QXProgramByte (size 1) or QXProgramBlock (size 32, one whole page) over blank memory. Before the
// first pulse the bytes' current values are read ("55 A5", one page read per page touched), so
// that a value a byte cannot take is refused with nothing programmed; the bound leaves that read
// out, so the ratio shows what it costs.
void Programming(Runner &runner, Driver driver, int port, int size) {
    Result base = Base("program", driver, size, "bytes", "standard", "-");
    if (!runner.Wanted(base.name)) return;
    const Bytes rom = MakeRom(kEprom64k, 0x310000u + static_cast<uint32_t>(size));
    const DeviceImage blank = FormattedEprom(rom);
    // The start of page 5, so a 32-byte block stays within one page and leaves the root on page 0
    // alone.
    const int address = 5 * kPageSize;
    const Bytes data = Pattern(size);
    Bus bus(driver, port, {blank});
    Result &r = runner.Measure(
        base, 3, [&] { return bus.Restart({blank}) && bus.Select(rom); },
        [&] {
            int16_t bits_per_pulse = 8;
            Bytes copy = data;
            const int16_t n =
                size == 1 ? QXProgramByte(bus.handle(), bus.state(), copy[0], static_cast<int16_t>(address), 0,
                                          &bits_per_pulse, 0)
                          : QXProgramBlock(bus.handle(), bus.state(), copy.data(), static_cast<int16_t>(size),
                                           static_cast<int16_t>(address), &bits_per_pulse);
            return n == (size == 1 ? 1 : size) ? true : Fail("programming returned " + std::to_string(n));
        });
    if (!r.ok) return;
    const DeviceImage after = bus.Read(rom);
    int bytes = 0;
    r.bound = ProgramBound(blank.memory, after.memory, &bytes);
    r.bound_parts = std::to_string(bytes) +
                    " bytes programmed (one selection and command, per byte data, CRC16, pulse, read-back)";
    // Compares with the device's own memory image, so the check does not depend on the library's
    // read path.
    if (!std::equal(data.begin(), data.end(), after.memory.begin() + address)) {
        r.ok = false;
        r.error = "the programmed bytes do not read back";
    }
}

// The middle value (the upper one of an even count); 0 for none.
uint64_t Median(std::vector<uint64_t> values) {
    // The values are a copy, so sorting leaves the recorded samples in their order. For 4, 1, 3, 2
    // the sorted index 4 / 2 = 2 gives 3.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

uint64_t Result::HostMedianNs() const { return Median(host_ns); }
// Only the tool runs record wall times here; for workloads run through Measure the list is empty
// and the result is 0.
uint64_t Result::WallMedianNs() const { return Median(wall_ns); }

// Measured bus time over the bound: 150 ns against 100 ns gives 1.5. With a bound of zero, no
// traffic counts as a perfect 1.0, while traffic that should not have happened gives -1.0, as no
// ratio exists.
double Result::Ratio() const {
    const uint64_t b = bound.Ns();
    if (b == 0) return traffic.bus_ns == 0 ? 1.0 : -1.0;
    return static_cast<double>(traffic.bus_ns) / static_cast<double>(b);
}

// Median processor time relative to bus time. Returns -1.0 when there was no bus time to divide
// by, as in a warm read served from the cache.
double Result::HostShare() const {
    if (traffic.bus_ns == 0) return -1.0;
    return static_cast<double>(HostMedianNs()) / static_cast<double>(traffic.bus_ns);
}

// Both filters match any part of the name, and skip wins over only. An only filter of "read/28"
// therefore also selects "read/280/standard/cold" and "read/2800/standard/cold".
bool Runner::Wanted(const std::string &name) const {
    if (!options_.skip.empty() && name.find(options_.skip) != std::string::npos) return false;
    return options_.only.empty() || name.find(options_.only) != std::string::npos;
}

// Runs prepare and op in turn, timing only op, and stops at the first failure while keeping
// earlier samples. The result is stored even if it failed, and callers complete the stored entry
// with its bound.
Result &Runner::Measure(Result r, int iterations, const std::function<bool()> &prepare,
                        const std::function<bool()> &op) {
    if (options_.quick) iterations = 1;
    // Placed after the quick setting so that callgrind mode gets its two iterations even when both
    // are on.
    if (options_.callgrind) iterations = 2;  // the first warms up, the second is counted
    r.iterations = 0;
    const std::string label = r.name + "/" + DriverName(r.driver);
    for (int i = 0; i < iterations; ++i) {
        g_why.clear();
        if (!prepare()) {
            r.ok = false;
            r.error = "setup: " + g_why;
            break;
        }
        // Cleared after prepare, so the traffic of restarting, selecting and filling the cache is
        // not charged to the operation.
        ClearTrace();
        const bool counted = options_.callgrind && i == iterations - 1;
#ifdef ZUMF_BENCH_HAS_CALLGRIND
        if (counted) {
            CALLGRIND_START_INSTRUMENTATION;
            CALLGRIND_TOGGLE_COLLECT;
        }
#endif
        // Resets the drain counter. The time an operation spends in DrainTrace, as in a long
        // search, is then subtracted below and does not count as library time.
        TakeDrainCpuNs();
        const uint64_t t0 = ProcessCpuNs();
        const bool good = op();
        const uint64_t t1 = ProcessCpuNs() - TakeDrainCpuNs();
#ifdef ZUMF_BENCH_HAS_CALLGRIND
        if (counted) {
            CALLGRIND_TOGGLE_COLLECT;
            CALLGRIND_DUMP_STATS_AT(label.c_str());
            CALLGRIND_STOP_INSTRUMENTATION;
        }
#else
        (void)counted;
#endif
        // Read after the processor time was taken, so evaluating the trace is not part of the
        // measurement.
        const Traffic t = ReadTrace();
        if (!good) {
            r.ok = false;
            r.error = g_why;
            break;
        }
        // The first iteration's traffic is the reference; any later difference clears repeatable
        // but does not stop the run.
        if (i == 0)
            r.traffic = t;
        else if (!(t == r.traffic))
            r.repeatable = false;
        r.host_ns.push_back(t1 - t0);
        r.bus_ns.push_back(t.bus_ns);
        ++r.iterations;
    }
    results.push_back(r);
    return results.back();
}

void RunAll(Runner &runner, Driver driver) {
    int port = 0;
    // Larger populations take fewer iterations: 10 for 1 and 10 devices, 3 for 100, and 1 from
    // 1000 on.
    for (int n : {1, 10, 100, 1000, 10000}) Search(runner, driver, port++, n, n >= 1000 ? 1 : n >= 100 ? 3 : 10);
    // The searches have used ports 0 to 4, so the file groups get 5 to 8. The remaining workloads
    // go up to port 15, which uses all 16.
    const int file_port = port;
    for (int size : {28, 280, 2800, 7000}) FileGroup(runner, driver, port++, size, true);
    for (int n : {1, 10, 60}) Listing(runner, driver, port++, n);
    ProgramJob(runner, driver, port++);
    for (int size : {1, 32}) Programming(runner, driver, port++, size);
    ToolGroup(runner, driver, port++, 7000);
    // The file groups' ports are free again (16 in all).
    port = file_port;
    // Takes ports 5 to 8 again, which works because each file group's Bus was local to its call
    // and is gone by now.
    for (int size : {28, 280, 2800, 7000}) WriteAtOverdrive(runner, driver, port++, size);
}

// A short pass with one search and one 112-byte file. With full false the file write is not
// measured, only the reads that follow it.
void RunCheck(Runner &runner, Driver driver) {
    Search(runner, driver, 0, 10, 1);
    FileGroup(runner, driver, 1, 4 * 28, false);
}

}  // namespace zumf_bench
