// SPDX-License-Identifier: MIT
#ifndef _WIN32
#include "net_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "sim_bus.h"

namespace zumf_test {

namespace {

// The constructor forks a child that runs the tool's serve command with its stdout on a pipe, and
// the parent reads that pipe until a newline or the deadline. Text after the marker becomes url_;
// without the marker, what was read goes to early_output_. Stop signals and reaps the child and
// clears pid_, and the destructor goes through it too.
constexpr int kStartWaitMs = 10000;
constexpr char kListening[] = "listening on ";

}  // namespace

NetServer::NetServer(const std::vector<std::string> &args, const std::vector<std::string> &env, const std::string &log_path)
    : log_path_(log_path) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        for (const std::string &kv : env) putenv(strdup(kv.c_str()));
        const int err = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(out[1], 1);
        dup2(err, 2);
        close(out[0]);
        std::vector<std::string> words = {ZUMF_TOOL_PATH, "serve"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must drop its own write end, or read would never report end of file after the
    // child exits.
    close(out[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    while (std::chrono::steady_clock::now() < deadline && text.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop recheck the deadline while the child stays
        // silent.
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);  // the server's later stdout writes would fail; it writes none
    const size_t at = text.find(kListening);
    if (at == std::string::npos) {
        early_output_ = text;
        return;
    }
    const size_t end = text.find('\n', at);
    // sizeof counts the terminating NUL, so the marker's length is 14 - 1 = 13 characters.
    url_ = text.substr(at + sizeof kListening - 1, end - at - (sizeof kListening - 1));
}

NetServer::~NetServer() { Stop(SIGTERM); }

std::string NetServer::Log() const { return ReadFile(log_path_); }

int NetServer::Stop(int signal) {
    // A second call returns -1 without signalling, so the destructor may follow an explicit Stop.
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string NetworkRegistry(const std::vector<std::pair<int, std::string>> &ports, const std::string &extra_values) {
    std::string reg = "\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00\\Network]\n";
    for (const auto &[number, url] : ports) reg += "\"Port" + std::to_string(number) + "\"=\"" + url + "\"\n";
    return reg + extra_values;
}

}  // namespace zumf_test
#endif
