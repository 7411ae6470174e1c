// SPDX-License-Identifier: MIT
#include "serial_line_fixture.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace zumf_test {

// Forks the line program with pipes on its standard input and output, then blocks until it prints
// its first line, which becomes path_ without the newline.
EmulatedLine::EmulatedLine(const SimBus &bus, int port_number, const std::vector<std::string> &extra) {
    (void)bus;  // SKEINSIM_DIR already names its folder
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        std::vector<std::string> argv = {SKEINSIM_LINE_PATH, "--port", std::to_string(port_number), "--driver",
                                         SKEINSIM_PATH};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<char *> args;
        for (std::string &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv fails; _exit skips the exit handlers and stdio buffers copied from
        // the test process.
        _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, a child that died before printing would never give end
    // of file, and the read loop below would hang.
    close(out[1]);
    stdin_fd_ = in[1];
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') path_ += c;
    close(out[0]);
    if (path_.empty()) throw std::runtime_error("skeinsim-line printed no line");
}

void EmulatedLine::Stop() {
    // A second call returns here because pid_ is -1 by then, so the destructor may follow an
    // explicit Stop.
    if (pid_ <= 0) return;
    close(stdin_fd_);  // it ends when its standard input closes
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

EmulatedLine::~EmulatedLine() { Stop(); }

// For {{0, "/dev/x"}} the last line reads "Port0"="/dev/x"; the TYPE5 line must stay ahead of the
// section header.
std::string SerialRegistry(const std::vector<std::pair<int, std::string>> &lines) {
    std::string reg = std::string("\"TYPE5\"=\"") + SKEINSERIAL_PATH + "\"\n";
    reg += "\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00\\SerialLine]\n";
    for (const auto &l : lines) reg += "\"Port" + std::to_string(l.first) + "\"=\"" + l.second + "\"\n";
    return reg;
}

namespace {
void *SerialDriver() {
    // The same path as the registry names: the instance the library loaded.
    static void *module = dlopen(SKEINSERIAL_PATH, RTLD_NOW);
    return module;
}
}  // namespace

SkeinSerialTraffic SerialTraffic(int port_number) {
    // Zeroed first, so a driver without the symbol yields zero counts.
    SkeinSerialTraffic t{};
    auto get = reinterpret_cast<int32_t (*)(int32_t, SkeinSerialTraffic *)>(dlsym(SerialDriver(), "SkeinSerialTrafficGet"));
    if (get) get(port_number, &t);
    return t;
}

void ClearSerialTraffic() {
    auto clear = reinterpret_cast<void (*)()>(dlsym(SerialDriver(), "SkeinSerialTrafficClear"));
    if (clear) clear();
}

}  // namespace zumf_test
