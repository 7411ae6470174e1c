// SPDX-License-Identifier: MIT
// `zumf serve`: the local ports for other machines, through the network port driver's protocol
// (doc/network.md) and whatever further parts register (serve_extensions.cpp).
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>

#include "../common.h"
#include "../session.h"
#include "connection_watch.h"
#include "driver_routes.h"
#include "port_sessions.h"
#include "serve_context.h"
#include "serve_security.h"

namespace zumf_tool {

namespace serve {

namespace {

const char kServeHelp[] =
    "Serve the named local ports (default: the registry's default port) to the network port driver\n"
    "and other clients, until SIGINT or SIGTERM. Prints `listening on URL` once it accepts\n"
    "connections and one line per ended client session on stderr. A port is held only while a\n"
    "client's session (a lease, ended after --lease seconds of silence) or one request uses it;\n"
    "meanwhile a second client gets \"port busy\", as a second local program does.\n"
    "Listening beyond loopback needs --tls-cert, --tls-key and --token-file; the token file's\n"
    "first line is the token (clients send `Authorization: Bearer TOKEN`), and the file must not be\n"
    "readable by group or others. --ro refuses every write, copy, programming pulse and raw bus\n"
    "transfer. The protocol is in doc/network.md.";

constexpr int kDefaultListenPort = 7530;
constexpr size_t kMaxRequestBody = 16384;
constexpr std::chrono::milliseconds kReaperPeriod{200};
constexpr int kSignalPollMs = 200;
constexpr size_t kConnectionThreads = 64;

struct ServeArgs {
    std::vector<std::string> ports;
    std::string listen = "127.0.0.1:" + std::to_string(kDefaultListenPort);
    ServeOptions options;
    double lease_seconds = 10;
    std::vector<ServeExtension> extensions = ServeExtensions();  // one set: options and start share it
};

// "ADDR:PORT", "[V6ADDR]:PORT" or "ADDR" (the default port).
void ParseListen(const std::string &text, ServeOptions *options) {
    std::string host = text, port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) throw Failure::Usage("--listen: '" + text + "' lacks the closing ]");
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') throw Failure::Usage("--listen: '" + text + "' is not [ADDR]:PORT");
            port = text.substr(close + 2);
        }
    } else if (text.find(':') != text.rfind(':')) {
        throw Failure::Usage("--listen: write an IPv6 address in brackets, [ADDR]:PORT");
    } else if (const size_t colon = text.find(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) throw Failure::Usage("--listen: '" + text + "' names no address");
    options->listen_host = host;
    options->listen_port = port.empty() ? kDefaultListenPort : static_cast<int>(ParseNumber(port, 0, 65535, "--listen port"));
}

std::string UrlHost(const std::string &host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

bool HasPrefix(const std::string &path, const std::string &prefix) { return path.compare(0, prefix.size(), prefix) == 0; }

// Waits for SIGINT or SIGTERM (blocked in every thread) and stops the server: no new connection,
// every open session ended (a running call first finishes), then the kept-alive connections shut
// so their threads end. Ends by itself once the server stops for another reason.
void WatchSignals(ServeContext &context, httplib::Server &http, PortSessionManager &sessions, int port) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const timespec period{0, kSignalPollMs * 1000000L};
    while (!context.stop().Requested()) {
        const int signal = sigtimedwait(&set, nullptr, &period);
        if (signal == SIGINT || signal == SIGTERM) {
            context.Log(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
            break;
        }
    }
    context.RequestStop();
    http.stop();
    sessions.EndAll();
    ShutDownClientConnections(port);
}

void RunServe(const Context &ctx, ServeArgs &args, Output &out) {
    // A request that finds the port busy is answered at once; the client decides whether to wait.
    Session::SetBusyWait(std::chrono::milliseconds(0), false);
    ServeOptions &options = args.options;
    for (const std::string &text : args.ports) {
        const Port port = ResolvePort(text);
        options.ports.push_back({port.type, port.number});
    }
    if (options.ports.empty()) {
        const Port port = ResolvePort(ctx.port);
        options.ports.push_back({port.type, port.number});
    }
    ParseListen(args.listen, &options);
    if (!(args.lease_seconds >= 0.1 && args.lease_seconds <= 3600))
        throw Failure::Usage("--lease: a time from 0.1 to 3600 seconds");
    options.lease_timeout = std::chrono::milliseconds(static_cast<long>(args.lease_seconds * 1000));
    CheckListenRules(options);
    const std::string token = options.token_file.empty() ? std::string() : ReadTokenFile(options.token_file);

    // Signals go to the watcher thread alone: block them before any thread starts.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is the write's error, not the process's end

    const bool tls = !options.tls_cert.empty();
    std::unique_ptr<httplib::Server> http;
    if (tls) {
        auto secure = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
        if (!secure->is_valid())
            throw Failure::Usage("--tls-cert " + options.tls_cert + " / --tls-key " + options.tls_key +
                                 ": cannot be loaded as a PEM certificate and its private key");
        http = std::move(secure);
    } else {
        http = std::make_unique<httplib::Server>();
    }
    http->set_payload_max_length(kMaxRequestBody);
    http->set_tcp_nodelay(true);  // one small answer per call: no waiting for the next segment
    // A kept-alive client connection holds a thread while it lasts (event streams too): more of
    // them than the library's default of one per core.
    http->new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
    // A lease outlives a pause of the client; its connection should too.
    http->set_keep_alive_max_count(1u << 30);
    http->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(options.lease_timeout).count() + 5);

    const int bound = options.listen_port == 0 ? http->bind_to_any_port(options.listen_host)
                                               : (http->bind_to_port(options.listen_host, options.listen_port)
                                                      ? options.listen_port
                                                      : -1);
    if (bound <= 0)
        throw Failure(kExitFailed, "cannot listen on " + UrlHost(options.listen_host) + ":" +
                                       std::to_string(options.listen_port) + ": " + std::strerror(errno));
    const std::string url = std::string(tls ? "https" : "http") + "://" + UrlHost(options.listen_host) + ":" +
                            std::to_string(bound);

    ServeContext *log_to = nullptr;
    PortSessionManager sessions(options, [&log_to](const std::string &line) { log_to->Log(line); });
    ServeContext context(*http, options, sessions, url);
    log_to = &context;
    // However the start ends (a part refusing its options, say), the tasks begun are told to stop
    // before the context waits for them.
    struct StopTasks {
        ServeContext &context;
        ~StopTasks() { context.RequestStop(); }
    } stop_tasks{context};

    http->set_pre_routing_handler([&context, &token](const httplib::Request &request, httplib::Response &response) {
        if (token.empty()) return httplib::Server::HandlerResponse::Unhandled;
        for (const std::string &prefix : context.public_prefixes())
            if (HasPrefix(request.path, prefix)) return httplib::Server::HandlerResponse::Unhandled;
        for (const std::string &path : context.public_paths())
            if (request.path == path) return httplib::Server::HandlerResponse::Unhandled;
        if (BearerMatches(request.get_header_value("Authorization"), token))
            return httplib::Server::HandlerResponse::Unhandled;
        response.status = 401;
        response.set_header("WWW-Authenticate", "Bearer");
        response.set_content("missing or wrong bearer token\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    RegisterDriverRoutes(context, sessions);
    for (const ServeExtension &extension : args.extensions)
        if (extension.start) extension.start(context);

    context.AddTask([&sessions](ServeContext &c) {
        while (!c.stop().WaitFor(kReaperPeriod)) sessions.EndIdleLeases(PeerConnectionGone);
    });
    std::thread signals([&context, &http, &sessions, bound] { WatchSignals(context, *http, sessions, bound); });

    std::cout << "listening on " << url << std::endl;
    const bool listened = http->listen_after_bind();
    context.RequestStop();
    signals.join();
    context.JoinTasks();
    sessions.EndAll();
    if (const std::string failed = context.failure(); !failed.empty()) throw Failure(kExitFailed, failed);
    if (!listened && !context.stop().Requested()) throw Failure(kExitFailed, "the server stopped: " + url);
    Json &result = out.result();
    result["url"] = url;
    result["ports"] = Json::array();
    for (const ServedPort &port : options.ports) result["ports"].push_back(port.Name());
    result["read_only"] = options.read_only;
    result["sessions"] = sessions.ended_leases();
}

}  // namespace

}  // namespace serve

void AddServeCommand(CLI::App &app, Context &ctx) {
    auto args = std::make_shared<serve::ServeArgs>();
    CLI::App *cmd = app.add_subcommand("serve", "Serve local ports to the network port driver and other clients");
    cmd->footer(serve::kServeHelp);
    cmd->add_option("--port", args->ports, "A local port to serve, TYPE:NUM (repeatable; default: the registry's default port)")
        ->type_name("TYPE:NUM");
    cmd->add_option("--listen", args->listen, "Address and TCP port to listen on (default 127.0.0.1:7530; port 0: any free one)")
        ->type_name("ADDR:PORT");
    cmd->add_option("--tls-cert", args->options.tls_cert, "PEM certificate (chain) of the server: serve HTTPS")->type_name("FILE");
    cmd->add_option("--tls-key", args->options.tls_key, "PEM private key of the certificate")->type_name("FILE");
    cmd->add_option("--token-file", args->options.token_file,
                    "File whose first line is the bearer token every request must carry (mode 0600 or stricter)")
        ->type_name("FILE");
    cmd->add_flag("--ro", args->options.read_only, "Refuse writes, copies, programming pulses and raw bus transfers");
    cmd->add_option("--lease", args->lease_seconds, "Seconds of silence after which a client's session ends (default 10)")
        ->type_name("SECONDS");
    for (const serve::ServeExtension &extension : args->extensions)
        if (extension.add_options) extension.add_options(*cmd);
    cmd->callback([&ctx, args] { ctx.run = [&ctx, args](Output &out) { serve::RunServe(ctx, *args, out); }; });
}

}  // namespace zumf_tool
