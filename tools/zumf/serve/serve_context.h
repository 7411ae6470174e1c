// SPDX-License-Identifier: MIT
// What `zumf serve` offers the parts that add routes, options and background work to it: the HTTP
// server, the served ports behind their session manager, the read-only switch, the log and the
// stop signal. A part registers itself in serve_extensions.cpp as a ServeExtension.
//
// Paths: /skein/v1/ is the network port driver's protocol (doc/network.md); /api/ and / are free
// for other parts. Every request needs the bearer token when the server has one, except under
// the prefixes given to AllowWithoutToken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

namespace httplib {
class Server;
}

namespace zumf_tool::serve {

// A local port the server offers, "TYPE:NUM".
struct ServedPort {
    int16_t type = 0;
    int16_t number = 0;
    std::string Name() const { return std::to_string(type) + ":" + std::to_string(number); }
    bool operator==(const ServedPort &other) const { return type == other.type && number == other.number; }
};

struct ServeOptions {
    std::vector<ServedPort> ports;
    std::string listen_host = "127.0.0.1";
    int listen_port = 7530;
    std::string tls_cert, tls_key, token_file;
    bool read_only = false;
    std::chrono::milliseconds lease_timeout{10000};
};

// What taking a port for a piece of work came to.
enum class PortUse {
    kDone,     // the work ran with a local session held for it
    kBusy,     // a remote lease, another request or another process holds the port
    kUnknown,  // the port is not served
    kFailed,   // the local session could not be started (start_result holds the library's answer)
};

// The per-port session manager. A local session on a port exists only while a remote lease or one
// piece of work needs it; between them other programs get the port as from any other process.
// Calls on one port never interleave. The library keeps process-wide state (its packet cache, the
// driver tables) that no lock guards, so the manager runs one library call at a time in the whole
// server: every call into the library from a route or a task goes through WithPort.
class PortSessions {
  public:
    virtual ~PortSessions() = default;
    // Starts a local session on the port, runs work(handle, state buffer) and ends the session.
    // Waits up to `wait` for another piece of work on the port to finish; a remote lease makes
    // the port busy at once. start_result (may be null) gets QXExtendedStartSession's result.
    virtual PortUse WithPort(const ServedPort &port, std::chrono::milliseconds wait,
                             const std::function<void(int32_t handle, uint8_t *state)> &work,
                             int32_t *start_result = nullptr) = 0;
    // Whether a remote lease holds the port now.
    virtual bool Leased(const ServedPort &port) const = 0;
};

// Interruptible waiting for the end of the server.
class StopSignal {
  public:
    void Request() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }
    bool Requested() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }
    // Waits up to `duration`; true when the server is stopping.
    bool WaitFor(std::chrono::milliseconds duration) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, duration, [this] { return stopping_; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
};

class ServeContext {
  public:
    ServeContext(httplib::Server &http, const ServeOptions &options, PortSessions &ports, std::string url)
        : http_(http), options_(options), ports_(ports), url_(std::move(url)) {}
    ~ServeContext() { JoinTasks(); }
    ServeContext(const ServeContext &) = delete;
    ServeContext &operator=(const ServeContext &) = delete;

    httplib::Server &http() { return http_; }
    const ServeOptions &options() const { return options_; }
    PortSessions &ports() { return ports_; }
    const StopSignal &stop() const { return stop_; }
    bool read_only() const { return options_.read_only; }
    // The URL the server listens on, e.g. "https://192.0.2.7:7530".
    const std::string &url() const { return url_; }

    // One line on stderr, whole (lines of several threads never mix). Never pass a token.
    void Log(const std::string &line);
    // Requests under this path prefix are served without the token (a page's static shell, say).
    void AllowWithoutToken(const std::string &prefix) { public_prefixes_.push_back(prefix); }
    const std::vector<std::string> &public_prefixes() const { return public_prefixes_; }
    // This path alone (nothing below it) is served without the token: "/" for a page.
    void AllowPathWithoutToken(const std::string &path) { public_paths_.push_back(path); }
    const std::vector<std::string> &public_paths() const { return public_paths_; }
    // Runs task on a thread of its own; it must return soon after stop().Requested() turns true.
    void AddTask(std::function<void(ServeContext &)> task) {
        tasks_.emplace_back([this, task = std::move(task)] { task(*this); });
    }

    // Stops the server for a failure a part cannot carry on after (a broker refusing the
    // credentials, say): `zumf serve` then ends with this message and a non-zero exit. The first
    // failure is the one said.
    void Fail(const std::string &message);
    std::string failure() const;

    // Used by the server itself.
    void RequestStop() { stop_.Request(); }
    void JoinTasks() {
        for (std::thread &t : tasks_)
            if (t.joinable()) t.join();
        tasks_.clear();
    }

  private:
    httplib::Server &http_;
    const ServeOptions &options_;
    PortSessions &ports_;
    std::string url_;
    StopSignal stop_;
    std::mutex log_mutex_;
    mutable std::mutex failure_mutex_;
    std::string failure_;
    std::vector<std::string> public_prefixes_;
    std::vector<std::string> public_paths_;
    std::vector<std::thread> tasks_;
};

// A part of `zumf serve`: its command-line options, and what it does once the options are
// parsed (add routes and tasks), before the server accepts connections.
struct ServeExtension {
    std::function<void(CLI::App &command)> add_options;
    // May throw zumf_tool::Failure to refuse the start (bad option values).
    std::function<void(ServeContext &context)> start;
};

// Every part, in the order they start (serve_extensions.cpp).
std::vector<ServeExtension> ServeExtensions();

}  // namespace zumf_tool::serve
