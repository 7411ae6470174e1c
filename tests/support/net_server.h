// SPDX-License-Identifier: MIT
// Test support: a `zumf serve` process on loopback (a free TCP port), started with a simulated
// bus's environment, and the registry lines that point the network port driver at it (POSIX).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zumf_test {

class NetServer {
  public:
    // Runs `zumf serve ARGS` with the environment given and waits for its `listening on URL`
    // line. stderr goes to log_path.
    NetServer(const std::vector<std::string> &args, const std::vector<std::string> &env, const std::string &log_path);
    ~NetServer();
    NetServer(const NetServer &) = delete;
    NetServer &operator=(const NetServer &) = delete;

    bool running() const { return pid_ > 0 && !url_.empty(); }
    const std::string &url() const { return url_; }
    // The stdout lines before `listening on` when the server did not start (its refusal is in the log).
    const std::string &early_output() const { return early_output_; }
    std::string Log() const;
    // Sends the signal and waits for the exit; returns the exit status (128 + signal when killed).
    int Stop(int signal);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::string url_, early_output_, log_path_;
};

// The Network key's section: PortN = URL for each (N, URL) given, then further values of the key
// (in .reg syntax). SimBus::WriteRegistry maps TYPE4 to the network port driver itself.
std::string NetworkRegistry(const std::vector<std::pair<int, std::string>> &ports, const std::string &extra_values = "");

}  // namespace zumf_test
