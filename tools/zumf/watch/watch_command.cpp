// SPDX-License-Identifier: MIT
// `watch`: one line per change of the port's devices (JSON Lines with --json) until SIGINT or
// SIGTERM, or until the reader of the output goes away.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "watch_engine.h"
#ifdef ZUMF_HAVE_MQTT
#include "mqtt_outlet.h"
#endif

namespace zumf_tool {

namespace {

const char kWatchHelp[] =
    "Searches the port every interval and prints one line per change: a device arrived, left,\n"
    "raised its alarm or cleared it (--alarm). The first search reports every device present as\n"
    "arrived. A device missing from one search (a bad contact) has left only when it has been\n"
    "missing from --misses searches in a row; an alarm is cleared the same way. Each search is a\n"
    "session of its own: other programs get the port between searches, and a search the port is\n"
    "busy for is skipped. Runs until SIGINT or SIGTERM (exit 0), or until the reader of the output\n"
    "goes away (exit 0, nothing said). A failing port ends it (exit 1) unless --keep-going, which\n"
    "tries again every interval and says on stderr when the port fails and when it works again.\n"
    "Lines: TIME EVENT ROM PART DESCRIPTION; with --json one object a line:\n"
    "  {\"schema\": \"zumf/1\", \"event\": \"arrived\"|\"left\"|\"alarm\"|\"alarm_cleared\", \"rom\",\n"
    "   \"time\": ISO 8601 UTC, \"family\": {\"family\", \"part\", \"alternate\", \"description\", \"text\"}}";

struct WatchArgs {
    bool alarm = false;
    std::string family;
    long interval_ms = 250;
    int misses = 2;
    bool keep_going = false;
#ifdef ZUMF_HAVE_MQTT
    watch::MqttArgs mqtt;
#endif
};

// SIGINT and SIGTERM stop the watch: they are blocked in every thread (those started later inherit
// that) and taken by one thread of their own, so the stop is an ordinary call.
class StopOnSignals {
  public:
    explicit StopOnSignals(std::function<void()> stop) : stop_(std::move(stop)) {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
        thread_ = std::thread([this] {
            int signal = 0;
            sigwait(&signals_, &signal);
            if (!done_) stop_();
        });
    }
    ~StopOnSignals() {
        done_ = true;
        pthread_kill(thread_.native_handle(), SIGTERM);  // taken by its sigwait: it ends
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopOnSignals(const StopOnSignals &) = delete;
    StopOnSignals &operator=(const StopOnSignals &) = delete;

  private:
    std::function<void()> stop_;
    sigset_t signals_{}, previous_{};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Writes whole lines to standard output unbuffered, so a reader sees each change at once and a
// reader that went away is noticed at the next line.
class LineWriter {
  public:
    // false when the line could not be written; error() says why.
    bool Write(const std::string &text) {
        const std::string line = text + "\n";
        size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    int error() const { return error_; }
    // A pipe whose reader has gone shows an error condition at once, so the watch ends without
    // waiting for a change to write (as `tail -f` does).
    bool ReaderGone() {
        pollfd out{STDOUT_FILENO, 0, 0};
        if (::poll(&out, 1, 0) == 1 && (out.revents & POLLERR)) error_ = EPIPE;
        return error_ == EPIPE;
    }

  private:
    int error_ = 0;
};

watch::WatchOptions OptionsOf(const WatchArgs &args) {
    watch::WatchOptions options;
    options.scope.alarm = args.alarm;
    if (!args.family.empty()) options.scope.family = ParseFamily(args.family);
    options.interval = std::chrono::milliseconds(args.interval_ms);
    options.misses = args.misses;
    options.keep_going = args.keep_going;
    return options;
}

void RunWatch(const Context &ctx, Output &out, const WatchArgs &args) {
    out.SetStreamed();
    const watch::WatchOptions options = OptionsOf(args);
    const Port port = ResolvePort(ctx.port);
    // A round that finds the port busy is skipped, not waited for.
    Session::SetBusyWait(std::chrono::milliseconds(0), false);
#ifdef ZUMF_HAVE_MQTT
    std::unique_ptr<watch::MqttOutlet> mqtt;
    if (!args.mqtt.url.empty())
        mqtt = std::make_unique<watch::MqttOutlet>(watch::ResolveMqtt(args.mqtt, port), [](const std::string &line) {
            std::fprintf(stderr, "zumf: %s\n", line.c_str());
        });
#endif
    // A closed pipe is an EPIPE from write, not a signal that ends the program unasked.
    struct sigaction ignore {}, previous_pipe {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous_pipe);

    watch::Watcher watcher(options, watch::SearchOwnSession(port, options));
    LineWriter writer;
    const bool json = out.json();
    watcher.OnEvent([&](const watch::Event &event) {
#ifdef ZUMF_HAVE_MQTT
        if (mqtt) mqtt->Publish(event);
#endif
        if (writer.error()) return;
        if (!writer.Write(json ? watch::EventJson(event).dump() : watch::EventLine(event))) watcher.Stop();
    });
    watcher.OnRound([&]([[maybe_unused]] bool searched) {
        if (writer.ReaderGone()) watcher.Stop();
#ifdef ZUMF_HAVE_MQTT
        if (mqtt && searched) mqtt->RoundDone();
        if (mqtt && !mqtt->Fatal().empty()) watcher.Stop();
#endif
    });
    const std::string port_text = PortText(port);
    watcher.OnPortNotice([&](const watch::PortNotice &notice) {
        if (notice.working)
            std::fprintf(stderr, "zumf: watch: port %s works again\n", port_text.c_str());
        else
            std::fprintf(stderr, "zumf: watch: port %s failed: %s; trying again every %ld ms (--keep-going)\n",
                         port_text.c_str(), notice.message.c_str(), args.interval_ms);
    });
    {
        StopOnSignals stop_on_signals([&] { watcher.Stop(); });
        // Its threads start with the signals blocked, as they are now.
#ifdef ZUMF_HAVE_MQTT
        if (mqtt) mqtt->Start();
#endif
        try {
            watcher.Run();
        } catch (const Failure &failure) {
            sigaction(SIGPIPE, &previous_pipe, nullptr);
#ifdef ZUMF_HAVE_MQTT
            if (mqtt) mqtt->Stop();
#endif
            const std::string what = failure.what();
            const std::string named = "port " + port_text + ": ";
            throw failure.Reworded("watch stopped: " + (what.rfind(named, 0) == 0 ? "" : named) + what +
                                   " (--keep-going keeps trying)");
        }
    }
    sigaction(SIGPIPE, &previous_pipe, nullptr);
#ifdef ZUMF_HAVE_MQTT
    if (mqtt) {
        const std::string refused = mqtt->Fatal();
        mqtt->Stop();
        if (!refused.empty()) throw Failure(kExitFailed, refused);
    }
#endif
    // The reader went away: the end that `tail -f | head` users expect, without a word.
    if (writer.error() && writer.error() != EPIPE)
        throw Failure(kExitFailed, std::string("write error: ") + std::strerror(writer.error()));
}

}  // namespace

void AddWatchCommand(CLI::App &app, Context &ctx) {
    auto args = std::make_shared<WatchArgs>();
    CLI::App *cmd = app.add_subcommand("watch", "Report devices that arrive, leave or raise an alarm, as they do");
    cmd->footer(kWatchHelp);
    cmd->add_flag("--alarm", args->alarm, "Also report alarms raised and cleared (an alarm search after each search)");
    cmd->add_option("--family", args->family, "Only devices of this family (two hex digits)");
    cmd->add_option("--interval", args->interval_ms, "Milliseconds from one search to the next (default 250)")
        ->check(CLI::Range(watch::kMinInterval.count(), watch::kMaxInterval.count()));
    cmd->add_option("--misses", args->misses,
                    "Searches in a row a device must be missing from before it has left (default 2)")
        ->check(CLI::Range(1, watch::kMaxMisses));
    cmd->add_flag("--keep-going", args->keep_going, "When the port fails, say so and keep trying");
#ifdef ZUMF_HAVE_MQTT
    watch::AddMqttOptions(*cmd, args->mqtt);
#endif
    cmd->callback([&ctx, args] { ctx.run = [&ctx, args](Output &out) { RunWatch(ctx, out, *args); }; });
}

}  // namespace zumf_tool
