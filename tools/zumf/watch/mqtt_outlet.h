// SPDX-License-Identifier: MIT
// The watch's events at an MQTT broker (libmosquitto):
//   PREFIX/devices/ROM  the device's record, retained while it is present, cleared when it leaves
//   PREFIX/events       every event object, QoS 1
//   PREFIX/state        "online" once connected, "offline" at the end and as the last will; retained
// Publish() only queues: the broker never holds up the bus. While the broker is away the events
// wait in a queue of settings.queue events (the oldest go first when it is full, and the device
// records are then put right once it is back) and are sent in order, each waiting for the
// broker's acknowledgement, when it comes back. libmosquitto reconnects with backoff (1 s doubling
// up to 30 s); every loss and return is said through the log function, never the password.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "mqtt_options.h"
#include "watch_events.h"

struct mosquitto;
struct mosquitto_message;

namespace zumf_tool::watch {

// The retained record of PREFIX/devices/ROM: {"schema", "rom", "family", "alarm", "time"}.
Json DeviceRecordJson(const DeviceRecord &device, bool alarm, WallClock::time_point time);

class MqttOutlet {
  public:
    using Log = std::function<void(const std::string &line)>;
    MqttOutlet(const MqttSettings &settings, Log log);
    // Stop() if it was not called.
    ~MqttOutlet();
    MqttOutlet(const MqttOutlet &) = delete;
    MqttOutlet &operator=(const MqttOutlet &) = delete;

    // Starts the connection in the background; a refusal of the TLS files throws a Failure.
    void Start();
    void Publish(const Event &event);
    // After each round of the watch: from then on the devices present are known, and records the
    // broker kept of devices that are not (left while no watch ran) are cleared.
    void RoundDone();
    // Set when the broker refused this client for good (user name or password, not authorised);
    // the outlet has stopped trying.
    std::string Fatal() const;
    // Waits up to drain_for for the queue to reach the broker, publishes "offline" and disconnects;
    // a broker that stops answering holds it up for 2 s more at most (offline, disconnect).
    void Stop(std::chrono::milliseconds drain_for = std::chrono::milliseconds(2000));

  private:
    struct Message {
        std::string topic, payload;
        bool retain = false;
    };
    // One event and the device record it changes, sent together and acknowledged one by one.
    struct Entry {
        std::vector<Message> messages;
        std::vector<std::set<int>> mids;  // per message: the ids it was sent under (again after a loss)
        std::vector<bool> acked;
        bool is_event = true;  // false: a device record put right (after an overflow, or from before)
        uint64_t serial = 0;
    };

    static void OnConnect(mosquitto *client, void *self, int code);
    static void OnDisconnect(mosquitto *client, void *self, int code);
    static void OnPublish(mosquitto *client, void *self, int mid);
    static void OnLog(mosquitto *client, void *self, int level, const char *text);
    static void OnMessage(mosquitto *client, void *self, const mosquitto_message *message);

    void Send();  // the sender thread
    // Sends the unacknowledged messages of the entry in flight (queue_.front()), unlocking mutex_
    // around each publish.
    void SendInflight(std::unique_lock<std::mutex> &lock);
    // Notes the broker's acknowledgement of mid; pops the entry once all of it is acknowledged.
    // false when mid is none of the entry's.
    bool Acknowledged(int mid);
    // Queues records (or clears) for the devices whose record at the broker is not the current one.
    void QueueResync();
    std::string Where() const { return settings_.url; }

    MqttSettings settings_;
    Log log_;
    mosquitto *client_ = nullptr;
    std::thread sender_;
    bool started_ = false;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> queue_;
    bool inflight_ = false;     // queue_.front() has been sent and awaits its acknowledgements
    bool resend_ = false;       // the connection was lost with the front in flight
    bool connected_ = false;
    bool ever_connected_ = false;
    bool say_online_ = false;   // publish "online" next
    bool subscribe_ = false;    // subscribe to the device records next (to learn what the broker keeps)
    bool round_done_ = false;   // a round has been seen: current_ is the bus
    bool stopping_ = false;
    bool resync_ = false;       // events were dropped: put the device records right
    size_t dropped_ = 0;        // events dropped since the broker went away
    std::string fatal_, last_error_;
    std::chrono::steady_clock::time_point away_since_;
    std::set<int> acked_at_end_;  // acknowledgements while stopping ("offline")
    uint64_t next_serial_ = 1;
    std::set<int> early_acks_;    // acknowledgements of ids the sender has not noted yet
    std::map<std::string, std::string> current_;  // topic -> record of the devices present now
    std::map<std::string, std::string> broker_;   // topic -> record the broker holds (acknowledged)
};

}  // namespace zumf_tool::watch
