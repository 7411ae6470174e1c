// SPDX-License-Identifier: MIT
// skeinsim-line: an emulated bus line behind a pseudo-terminal. It serves the serial-line driver
// the way an adapter wired to a real bus would: every byte written to the line comes back as the
// AND of what was sent and what the devices pulled low. The devices are the simulator's, from the
// bus file of a port number, driven through the simulator's own exported driver entries.
//
//   skeinsim-line [--port N] [--driver PATH] [--fault silent|short] [--remove-after SLOTS]
//                 [--stall-after SLOTS [--stall-ms MS] [--stall-piece BYTES]] [--counts FILE]
//
// Prints the path of the line (the pty's slave) on its first output line, then serves until
// SIGTERM or SIGINT, or until its standard input closes when that is a pipe (so a test that
// started it cannot leave it behind).
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zumf32_driver.h"

namespace {

constexpr uint8_t kResetByte = 0xF0;
constexpr uint8_t kPresenceEcho = 0xE0;  // the presence pulse overlaps the reset byte's top bit
constexpr uint8_t kPulledLow = 0xF8;     // a device holding a read slot low covers the first bits
constexpr int kSimPortType = 0;
constexpr long kDefaultStallMs = 400;
constexpr char kDriverName[] = "libskeinsim.so";
constexpr long kMaxStallMs = 60000;
constexpr int kStallPieceGapMs = 20;  // between the pieces of late echoes, as a loaded host's USB polls

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

enum class Fault { kNone, kSilent, kShort };

struct Simulator {
    void *module = nullptr;
    QXExtendedStartSession_fn start = nullptr;
    QXEndSession_fn end = nullptr;
    QXTouchReset_fn reset = nullptr;
    QXTouchBit_fn bit = nullptr;
    int32_t handle = 0;
};

// The simulator beside the program: lib/ of the build tree, or the library's plugin folder of an
// installed copy; else the loader's search.
std::string DefaultDriverPath() {
    char exe[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return kDriverName;
    std::string dir(exe, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    for (const char *relative : {"/../lib/", "/" SKEINSIM_LINE_PLUGIN_DIR "/"}) {
        const std::string path = dir + relative + kDriverName;
        if (access(path.c_str(), R_OK) == 0) return path;
    }
    return kDriverName;
}

bool LoadSimulator(const std::string &path, Simulator *sim) {
    sim->module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!sim->module) {
        std::fprintf(stderr, "skeinsim-line: cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    sim->start = reinterpret_cast<QXExtendedStartSession_fn>(dlsym(sim->module, "QXExtendedStartSession"));
    sim->end = reinterpret_cast<QXEndSession_fn>(dlsym(sim->module, "QXEndSession"));
    sim->reset = reinterpret_cast<QXTouchReset_fn>(dlsym(sim->module, "QXTouchReset"));
    sim->bit = reinterpret_cast<QXTouchBit_fn>(dlsym(sim->module, "QXTouchBit"));
    if (!sim->start || !sim->end || !sim->reset || !sim->bit) {
        std::fprintf(stderr, "skeinsim-line: %s is not the simulated bus driver\n", path.c_str());
        return false;
    }
    return true;
}

constexpr char kUsage[] =
    "usage: skeinsim-line [--port N] [--driver PATH] [--fault silent|short] [--remove-after SLOTS]\n"
    "                     [--stall-after SLOTS [--stall-ms MS] [--stall-piece BYTES]] [--counts FILE]\n"
    "                     | --help | --version\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int Help() {
    std::printf("%s\n"
                "An emulated bus line on a pseudo-terminal for the serial-line port driver (SKEINSERIAL.DLL):\n"
                "prints the path of the line, then answers resets and bit slots from the simulated devices\n"
                "of bus<N>.json in the simulator's folder ($SKEINSIM_DIR), until SIGTERM, SIGINT or the end of a piped standard input.\n"
                "\n"
                "  --port N             the simulated bus to serve (0-15, default 0)\n"
                "  --driver PATH        the simulated bus driver (default: %s)\n"
                "  --fault silent       no echo at all (an unplugged adapter)\n"
                "  --fault short        every echo 0x00 (a shorted line)\n"
                "  --remove-after SLOTS the devices leave the line after that many bit slots\n"
                "  --stall-after SLOTS  the echoes after that many bit slots come late, once\n"
                "  --stall-ms MS        how late (default %ld ms; the driver waits 250 ms for an echo)\n"
                "  --stall-piece BYTES  the late echoes come in pieces of that many bytes, %d ms apart\n"
                "  --counts FILE        at the end, write the resets and bit slots served to FILE (JSON)\n"
                "  --help, --version    this text, the version\n",
                kUsage, DefaultDriverPath().c_str(), kDefaultStallMs, kStallPieceGapMs);
    return 0;
}

int Version() {
    std::printf("skeinsim-line %s\n"
                "Copyright (c) 2026 the ZUMF32 authors\n"
                "MIT License: free to use, copy, change and pass on, with no warranty.\n",
                SKEINSIM_LINE_VERSION);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int port = 0;
    std::string driver = DefaultDriverPath();
    Fault fault = Fault::kNone;
    long long remove_after = -1;  // slots after which the devices are gone, -1 never
    long long stall_after = -1;   // slots after which one batch of echoes comes late, -1 never
    long stall_ms = kDefaultStallMs;
    long stall_piece = 0;  // bytes per piece of the late echoes, 0 all at once
    std::string counts_file;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has = i + 1 < argc;
        if (a == "--help" || a == "-h") return Help();
        if (a == "--version") return Version();
        if (a == "--port" && has) {
            char *end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (*end || v < 0 || v > 15) return Usage();
            port = static_cast<int>(v);
        } else if (a == "--driver" && has) {
            driver = argv[++i];
        } else if (a == "--fault" && has) {
            const std::string f = argv[++i];
            if (f == "silent") fault = Fault::kSilent;
            else if (f == "short") fault = Fault::kShort;
            else return Usage();
        } else if (a == "--remove-after" && has) {
            char *end = nullptr;
            remove_after = std::strtoll(argv[++i], &end, 10);
            if (*end || remove_after < 0) return Usage();
        } else if (a == "--counts" && has) {
            counts_file = argv[++i];
        } else if (a == "--stall-after" && has) {
            char *end = nullptr;
            stall_after = std::strtoll(argv[++i], &end, 10);
            if (*end || stall_after < 0) return Usage();
        } else if (a == "--stall-ms" && has) {
            char *end = nullptr;
            stall_ms = std::strtol(argv[++i], &end, 10);
            if (*end || stall_ms < 0 || stall_ms > kMaxStallMs) return Usage();
        } else if (a == "--stall-piece" && has) {
            char *end = nullptr;
            stall_piece = std::strtol(argv[++i], &end, 10);
            if (*end || stall_piece < 1 || stall_piece > LONG_MAX / 2) return Usage();
        } else {
            return Usage();
        }
    }

    Simulator sim;
    if (!LoadSimulator(driver, &sim)) return 1;
    sim.handle = sim.start(static_cast<int16_t>(port), kSimPortType, nullptr);
    if (sim.handle <= 0) {
        std::fprintf(stderr, "skeinsim-line: cannot open simulated bus %d (%s)\n", port,
                     sim.handle == 0 ? "in use by another session" : "bad bus file, see above");
        return 1;
    }

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::fprintf(stderr, "skeinsim-line: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string line = ptsname(master);
    // Held open so the master never sees a hang-up between the driver's sessions; set raw, as a
    // serial line is before anyone configures it.
    const int slave = open(line.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        std::fprintf(stderr, "skeinsim-line: cannot open %s: %s\n", line.c_str(), std::strerror(errno));
        return 1;
    }
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::printf("%s\n", line.c_str());
    std::fflush(stdout);

    struct stat in_stat {};
    const bool watch_stdin = fstat(STDIN_FILENO, &in_stat) == 0 && S_ISFIFO(in_stat.st_mode);
    long long slots = 0, resets = 0;
    std::vector<uint8_t> in(4096), out;
    while (!g_stop) {
        pollfd p[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int r = poll(p, watch_stdin ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0) break;  // our parent is gone
        }
        if (!(p[0].revents & POLLIN)) continue;
        const ssize_t n = read(master, in.data(), in.size());
        if (n <= 0) continue;
        // On Linux the master reports the termios of its slave: the speed the driver set.
        termios now{};
        tcgetattr(master, &now);
        const speed_t speed = cfgetospeed(&now);
        out.clear();
        for (ssize_t i = 0; i < n; ++i) {
            const uint8_t byte = in[static_cast<size_t>(i)];
            if (fault == Fault::kSilent) continue;
            if (fault == Fault::kShort) {
                out.push_back(0x00);
                continue;
            }
            const bool present = remove_after < 0 || slots < remove_after;
            if (speed == B9600) {
                // A reset pulse: four zero bits and the start bit hold the line low long enough.
                ++resets;
                const bool presence = byte == kResetByte && present && sim.reset(sim.handle) == 1;
                out.push_back(presence ? kPresenceEcho : byte);
            } else if (speed == B115200) {
                // One slot: the start bit alone is a short low (1); a 0 in bit 0 makes it long (0).
                const int written = byte & 1;
                ++slots;
                const int read = present ? sim.bit(sim.handle, static_cast<int16_t>(written)) : written;
                out.push_back(written && read == 0 ? static_cast<uint8_t>(byte & kPulledLow) : byte);
            } else {
                out.push_back(byte);  // no device understands this speed
            }
        }
        size_t piece = out.size();
        if (stall_after >= 0 && slots > stall_after) {
            // A converter that holds its echoes back once, past the driver's timeout.
            stall_after = -1;
            usleep(static_cast<useconds_t>(stall_ms) * 1000);
            if (stall_piece > 0) piece = static_cast<size_t>(stall_piece);
        }
        size_t done = 0;
        while (done < out.size()) {
            if (done > 0 && done % piece == 0) usleep(kStallPieceGapMs * 1000);
            const size_t end = (done / piece + 1) * piece;
            const ssize_t w = write(master, out.data() + done, (end < out.size() ? end : out.size()) - done);
            if (w < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                break;
            }
            done += static_cast<size_t>(w);
        }
    }
    sim.end(sim.handle);
    if (!counts_file.empty()) {
        std::FILE *counts = std::fopen(counts_file.c_str(), "w");
        if (!counts) {
            std::fprintf(stderr, "skeinsim-line: cannot write %s: %s\n", counts_file.c_str(), std::strerror(errno));
            return 1;
        }
        std::fprintf(counts, "{\"resets\": %lld, \"slots\": %lld}\n", resets, slots);
        std::fclose(counts);
    }
    close(slave);
    close(master);
    return 0;
}
