// SPDX-License-Identifier: MIT
// Event streams: one watcher per port, started with the first open stream and stopped after the
// last, its events fanned out to every stream's own queue. The watcher takes the port through the
// session manager for each search, as an API request does, and skips a search while the port is
// held elsewhere.
#include "events.h"

#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "../watch/event_hub.h"
#include "../watch/served_rounds.h"
#include "../watch/watch_engine.h"
#include "api_extension.h"

namespace zumf_tool::serve {

namespace {

constexpr size_t kQueueBound = 256;
constexpr std::chrono::milliseconds kPopWait{500};
// A comment line after this many empty waits keeps proxies and the client from closing the stream.
constexpr int kWaitsPerKeepAlive = 20;
// A search does not wait for other work on the port: it is skipped and tried again.
constexpr std::chrono::milliseconds kSearchWait{0};
constexpr char kStreamStart[] = "retry: 3000\n: zumf serve events\n\n";

class PortWatch {
  public:
    PortWatch(ServeContext &context, const Port &port) : context_(context), port_(port) {
        options_.scope.alarm = true;
        options_.keep_going = true;
    }
    ~PortWatch() {
        std::lock_guard<std::mutex> lock(mutex_);
        StopLocked();
    }
    PortWatch(const PortWatch &) = delete;
    PortWatch &operator=(const PortWatch &) = delete;

    std::shared_ptr<watch::EventQueue> Subscribe() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (readers_++ == 0) StartLocked();
        // Whenever a reader comes, the hub first tells it what the rounds so far have found.
        return hub_->Subscribe(kQueueBound);
    }

    void Unsubscribe() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--readers_ == 0) StopLocked();
    }

  private:
    void StartLocked() {
        hub_ = std::make_unique<watch::EventHub>();
        watcher_ = std::make_unique<watch::Watcher>(options_, watch::SearchServedPort(context_, port_, options_, kSearchWait));
        watcher_->OnEvent([hub = hub_.get()](const watch::Event &event) { hub->Publish(event); });
        thread_ = std::thread([this, watcher = watcher_.get()] {
            try {
                watcher->Run();
            } catch (const std::exception &e) {
                context_.Log("events on port " + PortText(port_) + ": the watch ended: " + e.what());
            }
        });
    }

    void StopLocked() {
        if (!watcher_) return;
        watcher_->Stop();
        if (thread_.joinable()) thread_.join();
        hub_->Close();
        watcher_.reset();
        hub_.reset();
    }

    ServeContext &context_;
    const Port port_;
    watch::WatchOptions options_;
    std::mutex mutex_;
    int readers_ = 0;
    std::unique_ptr<watch::EventHub> hub_;
    std::unique_ptr<watch::Watcher> watcher_;
    std::thread thread_;
};

std::string EventText(const watch::Event &event) {
    return std::string("event: ") + watch::EventName(event.kind) + "\ndata: " + watch::EventJson(event).dump() + "\n\n";
}

}  // namespace

void RegisterEventStreams(ServeContext &context, const std::vector<Port> &ports) {
    auto watches = std::make_shared<std::vector<std::shared_ptr<PortWatch>>>();
    for (const Port &port : ports) watches->push_back(std::make_shared<PortWatch>(context, port));
    context.http().Get(R"(/api/v1/ports/(\d{1,2}):(\d{1,2})/events)", [&context, ports, watches](
                                                                          const httplib::Request &req,
                                                                          httplib::Response &res) {
        std::shared_ptr<PortWatch> watch;
        for (size_t i = 0; i < ports.size(); ++i)
            if (PortText(ports[i]) == req.matches[1].str() + ":" + req.matches[2].str()) watch = (*watches)[i];
        if (!watch) {
            Output out(true);
            res.status = 404;
            res.set_content(out.FailureDocument(Failure(kExitFailed, "port " + req.matches[1].str() + ":" +
                                                                         req.matches[2].str() + " is not served here"))
                                    .dump(2) +
                                "\n",
                            "application/json");
            return;
        }
        std::shared_ptr<watch::EventQueue> queue = watch->Subscribe();
        auto started = std::make_shared<bool>(false);
        auto idle = std::make_shared<int>(0);
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [&context, queue, started, idle](size_t, httplib::DataSink &sink) {
                if (!*started) {
                    *started = true;
                    return sink.write(kStreamStart, sizeof kStreamStart - 1);
                }
                if (context.stop().Requested() || queue->Closed()) {
                    sink.done();
                    return true;
                }
                std::string chunk;
                if (std::optional<watch::Event> event = queue->Pop(kPopWait)) {
                    chunk = EventText(*event);
                    *idle = 0;
                } else if (++*idle >= kWaitsPerKeepAlive) {
                    chunk = ":\n\n";
                    *idle = 0;
                }
                return chunk.empty() || sink.write(chunk.data(), chunk.size());
            },
            [watch](bool) { watch->Unsubscribe(); });
    });
}

}  // namespace zumf_tool::serve
