// SPDX-License-Identifier: MIT
// `zumf serve --mqtt URL`: every served port is watched as `zumf watch --mqtt` watches it, each
// search taking the port through the server's session manager (a search the port is busy for is
// skipped), and its changes are published under its own prefix.
#include "mqtt_serve.h"

#include <memory>
#include <thread>

#include "mqtt_outlet.h"
#include "served_rounds.h"

namespace zumf_tool::watch {

namespace {

// How long a search waits for other work on the port before the round is skipped.
constexpr auto kPortWait = std::chrono::milliseconds(50);
constexpr auto kFatalPoll = std::chrono::milliseconds(100);

struct ServeMqttArgs {
    MqttArgs mqtt;
    long interval_ms = 250;
    int misses = 2;
    bool alarm = false;
};

// One served port's watch and outlet, run as a task of the server.
void WatchServedPort(serve::ServeContext &context, const Port &port, const WatchOptions &options,
                     const std::shared_ptr<MqttOutlet> &outlet) {
    Watcher watcher(options, SearchServedPort(context, port, options, kPortWait));
    watcher.OnEvent([&](const Event &event) { outlet->Publish(event); });
    watcher.OnRound([&](bool searched) {
        if (searched) outlet->RoundDone();
    });
    const std::string name = PortText(port);
    watcher.OnPortNotice([&](const PortNotice &notice) {
        context.Log(notice.working ? "mqtt watch: port " + name + " works again"
                                   : "mqtt watch: port " + name + " failed: " + notice.message + "; trying again");
    });
    std::thread rounds([&] { watcher.Run(); });
    while (!context.stop().WaitFor(kFatalPoll)) {
        const std::string refused = outlet->Fatal();
        if (refused.empty()) continue;
        // The broker will not take this server's credentials: the server fails, saying why.
        context.Fail(refused);
        break;
    }
    watcher.Stop();
    rounds.join();
    outlet->Stop();
}

}  // namespace

serve::ServeExtension MqttServeExtension() {
    auto args = std::make_shared<ServeMqttArgs>();
    serve::ServeExtension extension;
    extension.add_options = [args](CLI::App &command) {
        AddMqttOptions(command, args->mqtt);
        command.add_option("--mqtt-interval", args->interval_ms, "Milliseconds from one search to the next (default 250)")
            ->check(CLI::Range(kMinInterval.count(), kMaxInterval.count()));
        command.add_option("--mqtt-misses", args->misses, "Searches a device must be missing from before it has left (default 2)")
            ->check(CLI::Range(1, kMaxMisses));
        command.add_flag("--mqtt-alarm", args->alarm, "Also publish alarms raised and cleared (an alarm search after each search)");
    };
    extension.start = [args](serve::ServeContext &context) {
        if (args->mqtt.url.empty()) return;
        WatchOptions options;
        options.scope.alarm = args->alarm;
        options.interval = std::chrono::milliseconds(args->interval_ms);
        options.misses = args->misses;
        options.keep_going = true;  // a failing port must not end the server
        const std::vector<serve::ServedPort> &ports = context.options().ports;
        for (const serve::ServedPort &served : ports) {
            Port port;
            port.type = served.type;
            port.number = served.number;
            MqttSettings settings = ResolveMqtt(args->mqtt, port);
            // One prefix given for several ports: each port gets its own level under it.
            if (ports.size() > 1 && settings.prefix != DefaultMqttPrefix(port)) settings.prefix += "/" + PortText(port);
            auto outlet = std::make_shared<MqttOutlet>(settings, [&context](const std::string &line) { context.Log(line); });
            outlet->Start();
            context.AddTask([port, options, outlet](serve::ServeContext &c) { WatchServedPort(c, port, options, outlet); });
        }
    };
    return extension;
}

}  // namespace zumf_tool::watch
