// SPDX-License-Identifier: MIT
// Publishing the watch's events over libmosquitto's threaded client.
#include "mqtt_outlet.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace zumf_tool::watch {

namespace {

// At QoS 1 the publish callback means the broker has acknowledged the message. At QoS 0 it would
// mean only that it was sent, and Acknowledged() would drop entries that a lost connection had
// swallowed.
constexpr int kQos = 1;
constexpr int kKeepAliveSeconds = 30;
constexpr unsigned kBackoffFirstSeconds = 1, kBackoffMaxSeconds = 30;
// How often, while the broker stays away, the log says so again (doubling up to the longest).
constexpr auto kAwayReportFirst = std::chrono::seconds(1), kAwayReportMax = std::chrono::seconds(30);
// Together these are the 2 s that Stop() may take beyond drain_for.
constexpr auto kOfflineWait = std::chrono::milliseconds(1000), kDisconnectWait = std::chrono::milliseconds(1000);
// Arrays, not pointers, so that sizeof minus 1 gives the payload length without the terminating
// zero: 6 for "online".
constexpr char kOnline[] = "online", kOffline[] = "offline";
// CONNACK codes of MQTT 3.1.1 that no retry mends.
constexpr int kBadUserOrPassword = 4, kNotAuthorised = 5;

// The library is initialised once for the whole process, however many outlets are started.
std::once_flag g_library_once;

std::string Seconds(std::chrono::steady_clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

}  // namespace

// The dumped text is also compared as a whole in QueueResync(), so two records that differ only in
// time count as different. Publish() reads "alarm" back from it.
Json DeviceRecordJson(const DeviceRecord &device, bool alarm, WallClock::time_point time) {
    return {{"schema", "zumf/1"}, {"rom", RomHex(device.rom)}, {"family", device.family}, {"alarm", alarm},
            {"time", IsoUtc(time)}};
}

MqttOutlet::MqttOutlet(const MqttSettings &settings, Log log) : settings_(settings), log_(std::move(log)) {}

// No time to drain here: what is still queued is given up. After an explicit Stop() this returns
// at once, because started_ is already false.
MqttOutlet::~MqttOutlet() { Stop(std::chrono::milliseconds(0)); }

// Will, credentials, TLS and callbacks are all set before connecting: the first two travel in the
// CONNECT packet, and the network thread may call back as soon as it runs.
void MqttOutlet::Start() {
    std::call_once(g_library_once, [] { mosquitto_lib_init(); });
    // A clean session: the broker forgets the subscription with the connection, so OnConnect()
    // asks for it each time. The callbacks get this object's address as their self pointer, so it
    // must outlive the network thread.
    client_ = mosquitto_new(settings_.client_id.c_str(), true, this);
    if (!client_) throw Failure(kExitFailed, "mqtt: cannot make a client (out of memory)");
    mosquitto_connect_callback_set(client_, OnConnect);
    mosquitto_disconnect_callback_set(client_, OnDisconnect);
    mosquitto_publish_callback_set(client_, OnPublish);
    mosquitto_log_callback_set(client_, OnLog);
    mosquitto_message_callback_set(client_, OnMessage);
    const std::string state = settings_.prefix + "/state";
    // The broker publishes this itself when the connection ends without a proper disconnect;
    // retained, it replaces "online" for later subscribers too.
    mosquitto_will_set(client_, state.c_str(), static_cast<int>(sizeof kOffline - 1), kOffline, kQos, true);
    if (!settings_.user.empty())
        mosquitto_username_pw_set(client_, settings_.user.c_str(),
                                  settings_.password.empty() ? nullptr : settings_.password.c_str());
    if (settings_.tls) {
        const char *ca = settings_.ca_file.empty() ? nullptr : settings_.ca_file.c_str();
        // Must come before mosquitto_tls_set(), which refuses a call with neither a CA file nor a
        // CA directory unless the system's certificates are chosen.
        if (!ca) mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        const int rc = mosquitto_tls_set(client_, ca, nullptr, settings_.cert_file.empty() ? nullptr : settings_.cert_file.c_str(),
                                         settings_.key_file.empty() ? nullptr : settings_.key_file.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw Failure::Usage("mqtt: the TLS files are refused: " + std::string(mosquitto_strerror(rc)));
    }
    mosquitto_reconnect_delay_set(client_, kBackoffFirstSeconds, kBackoffMaxSeconds, true);
    // Until a first connection succeeds, the time without a broker is counted from here.
    away_since_ = std::chrono::steady_clock::now();
    const int rc = mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS)
        log_("mqtt: " + Where() + ": " + (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)) +
             "; trying again with backoff");
    // The network thread reconnects by itself (also after a failed first attempt).
    mosquitto_loop_start(client_);
    started_ = true;
    sender_ = std::thread([this] { Send(); });
}

void MqttOutlet::Publish(const Event &event) {
    const std::string rom = RomHex(event.device.rom);
    const std::string device_topic = settings_.prefix + "/devices/" + rom;
    std::string record;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_ || stopping_) return;
        // The record stays empty for a device that has left: an empty retained message makes the
        // broker delete the one it kept.
        if (event.kind == EventKind::kLeft) {
            current_.erase(device_topic);
        } else {
            const bool alarm = event.kind == EventKind::kAlarm;
            // The stored record is the only memory of a device's alarm state. An arrival of a
            // device already in current_ keeps that state, kAlarm sets it, and the other kinds
            // clear it; a device new to current_ arrives with false.
            bool was_alarm = false;
            if (auto it = current_.find(device_topic); it != current_.end())
                was_alarm = Json::parse(it->second).value("alarm", false);
            const bool now_alarm = event.kind == EventKind::kArrived ? was_alarm : alarm;
            record = DeviceRecordJson(event.device, now_alarm, event.time).dump();
            current_[device_topic] = record;
        }
        Entry entry;
        // The record goes first, then the event. Position i in mids and acked belongs to
        // messages[i], so all three must have the same length.
        entry.messages.push_back({device_topic, record, true});
        entry.messages.push_back({settings_.prefix + "/events", EventJson(event).dump(), false});
        entry.mids.resize(entry.messages.size());
        entry.acked.assign(entry.messages.size(), false);
        // Only events count towards the limit; records queued by QueueResync() neither use it up
        // nor are dropped for it.
        size_t events = 0;
        for (const Entry &e : queue_) events += e.is_event;
        // Checked before the new entry is added: with a limit of 1000 and 1000 events waiting, one
        // goes and the new one makes it 1000 again.
        if (events >= settings_.queue) {
            // The oldest event that is not on its way goes; the device records are put right later.
            for (auto it = queue_.begin() + (inflight_ ? 1 : 0); it != queue_.end(); ++it) {
                if (!it->is_event) continue;
                queue_.erase(it);
                break;
            }
            // Said once for each absence: OnConnect() sets the count back to 0.
            if (dropped_++ == 0)
                log_("mqtt: " + Where() + ": " + std::to_string(settings_.queue) +
                     " events wait for the broker; the oldest are dropped from now on");
            resync_ = true;
        }
        // Lets SendInflight() tell, after it has unlocked, whether the front is still the entry it
        // was sending.
        entry.serial = next_serial_++;
        queue_.push_back(std::move(entry));
    }
    changed_.notify_all();
}

// Only the first call has an effect. Before it, an empty current_ may just mean that the bus has
// not been searched yet, and a resync would clear the records of devices that are present.
void MqttOutlet::RoundDone() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (round_done_) return;
        round_done_ = true;
        resync_ = true;
    }
    changed_.notify_all();
}

std::string MqttOutlet::Fatal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fatal_;
}

// Called with mutex_ held. It goes over the topics of both maps: with A at r1 in current_, and A
// at r0 and B in broker_, it queues A with r1 and an empty payload for B. Equal records are
// skipped.
void MqttOutlet::QueueResync() {
    std::set<std::string> topics;
    for (const auto &[topic, record] : current_) topics.insert(topic);
    for (const auto &[topic, record] : broker_) topics.insert(topic);
    for (const std::string &topic : topics) {
        auto now = current_.find(topic);
        auto held = broker_.find(topic);
        const std::string want = now == current_.end() ? "" : now->second;
        if (held != broker_.end() ? held->second == want : want.empty()) continue;
        Entry entry;
        entry.messages.push_back({topic, want, true});
        entry.mids.resize(1);
        entry.acked.assign(1, false);
        entry.is_event = false;
        entry.serial = next_serial_++;
        queue_.push_back(std::move(entry));
    }
}

void MqttOutlet::SendInflight(std::unique_lock<std::mutex> &lock) {
    // No acknowledgement that came before this entry was sent can be one of its own.
    early_acks_.clear();
    const uint64_t sending = queue_.front().serial;
    const size_t count = queue_.front().messages.size();
    for (size_t i = 0; i < count; ++i) {
        // After a reconnect only the rest is sent again: if the record was acknowledged and the
        // event was not, just the event goes.
        if (queue_.front().acked[i]) continue;
        // A copy, because the entry can be acknowledged and popped by the network thread while the
        // mutex is released.
        const Message m = queue_.front().messages[i];
        int mid = 0;
        // Unlocked: libmosquitto's own locks and its callbacks (which take mutex_) must not cross ours.
        lock.unlock();
        const int rc = mosquitto_publish(client_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                         m.payload.data(), kQos, m.retain);
        lock.lock();
        // The entry may have been acknowledged meanwhile (its earlier sending, after a reconnect).
        if (!inflight_ || queue_.empty() || queue_.front().serial != sending) return;
        // A failure here is a lost connection: the message goes again after the reconnect.
        if (rc != MOSQ_ERR_SUCCESS) continue;
        // Added to the earlier ids, not put in their place: an acknowledgement of any sending of
        // this message counts.
        queue_.front().mids[i].insert(mid);
        if (early_acks_.erase(mid)) Acknowledged(mid);
    }
}

// Does one thing a turn and then looks at the state afresh, since it may have changed while the
// mutex was released. The order is "online", the subscription, the entry to resend, the next
// entry, and last the resync.
void MqttOutlet::Send() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto report_every = std::chrono::steady_clock::duration(kAwayReportFirst);
    auto next_report = std::chrono::steady_clock::now() + report_every;
    for (;;) {
        // The timeout lets the reports about a missing broker go out although nothing signals
        // then. Each condition here must be used up by a branch below, or the loop would spin;
        // work added below without a condition here could wait 100 ms.
        changed_.wait_for(lock, std::chrono::milliseconds(100), [this] {
            return stopping_ || !fatal_.empty() ||
                   (connected_ && (say_online_ || subscribe_ || resend_ || (!inflight_ && !queue_.empty()) ||
                                   (resync_ && round_done_ && queue_.empty())));
        });
        // Stop() has given the queue its time to drain; what is still waiting (an acknowledgement
        // that does not come, say) is not waited for here.
        if (stopping_ || !fatal_.empty()) break;
        if (!connected_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_report) {
                log_("mqtt: " + Where() + ": no broker for " + Seconds(now - away_since_) +
                     (last_error_.empty() ? "" : " (" + last_error_ + ")") + ", " + std::to_string(queue_.size()) +
                     " changes queued (at most " + std::to_string(settings_.queue) + " events); still trying");
                // The reports come about 1, 3, 7, 15 and 31 s into an absence, then every 30 s.
                report_every = std::min<std::chrono::steady_clock::duration>(report_every * 2, kAwayReportMax);
                next_report = now + report_every;
            }
            continue;
        }
        // Pushed forward while connected, so that the next absence starts again with a report
        // after 1 s.
        report_every = kAwayReportFirst;
        next_report = std::chrono::steady_clock::now() + report_every;
        if (say_online_) {
            // Cleared before unlocking: a reconnect during the publish sets it again, and clearing
            // it afterwards would lose that.
            say_online_ = false;
            const std::string topic = settings_.prefix + "/state";
            lock.unlock();
            mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(sizeof kOnline - 1), kOnline, kQos, true);
            lock.lock();
            continue;
        }
        if (subscribe_) {
            subscribe_ = false;
            // The + stands for one topic level, here the ROM. The broker answers with the records
            // it has retained, which OnMessage() puts into broker_.
            const std::string records = settings_.prefix + "/devices/+";
            lock.unlock();
            mosquitto_subscribe(client_, nullptr, records.c_str(), kQos);
            lock.lock();
            continue;
        }
        if (resend_ && inflight_) {
            resend_ = false;
            SendInflight(lock);
            continue;
        }
        // If still set here, the entry was acknowledged after the reconnect and nothing needs
        // resending; left set, the flag would keep the wait from sleeping.
        resend_ = false;
        if (!inflight_ && !queue_.empty()) {
            // Set before sending, because Acknowledged() ignores ids while nothing is in flight.
            // One entry at a time keeps the events in order.
            inflight_ = true;
            SendInflight(lock);
            continue;
        }
        // Waits for an empty queue: only then does broker_ reflect everything sent, and changes
        // still waiting would otherwise be queued a second time.
        if (resync_ && round_done_ && queue_.empty()) {
            resync_ = false;
            QueueResync();
        }
    }
}

// Runs on the network thread for each answer to a connection attempt. It only sets flags; the
// sender thread does the publishing and subscribing.
void MqttOutlet::OnConnect(mosquitto *client, void *self, int code) {
    auto *outlet = static_cast<MqttOutlet *>(self);
    std::string line;
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(outlet->mutex_);
        if (code == kBadUserOrPassword || code == kNotAuthorised) {
            outlet->fatal_ = "mqtt: " + outlet->Where() + ": the broker refused the connection: " +
                             mosquitto_connack_string(code) +
                             (outlet->settings_.user.empty() ? " (--mqtt-user and --mqtt-password-file give the credentials)"
                                                             : " (check --mqtt-user and --mqtt-password-file)");
            refused = true;
        } else if (code != 0) {
            // Not final: the library tries again, and Send() shows this reason in its next report.
            outlet->last_error_ = std::string("refused: ") + mosquitto_connack_string(code);
        } else {
            line = "mqtt: " + outlet->Where() + ": connected" +
                   (outlet->ever_connected_ ? " again after " + Seconds(std::chrono::steady_clock::now() - outlet->away_since_) +
                                                  ", " + std::to_string(outlet->queue_.size()) + " changes to send"
                                            : "");
            outlet->connected_ = true;
            outlet->ever_connected_ = true;
            outlet->say_online_ = true;
            outlet->subscribe_ = true;
            // Entries behind the front have not been sent yet, so only the front can need sending
            // again.
            outlet->resend_ = outlet->inflight_;
            outlet->last_error_.clear();
            outlet->dropped_ = 0;
        }
    }
    // No retry mends a refusal: the network thread stops trying.
    if (refused) mosquitto_disconnect(client);
    outlet->changed_.notify_all();
    if (!line.empty()) outlet->log_(line);
}

void MqttOutlet::OnDisconnect(mosquitto *, void *self, int code) {
    auto *outlet = static_cast<MqttOutlet *>(self);
    std::string line;
    {
        std::lock_guard<std::mutex> lock(outlet->mutex_);
        const bool was = outlet->connected_;
        outlet->connected_ = false;
        // Only the end of a working connection starts the clock; failed attempts after it leave
        // away_since_ alone. inflight_ stays set, which is how OnConnect() knows to resend.
        if (was) {
            outlet->away_since_ = std::chrono::steady_clock::now();
            // Code 0: our own disconnect at the end.
            if (code != 0 && !outlet->stopping_)
                line = "mqtt: " + outlet->Where() + ": lost the broker (" + mosquitto_strerror(code) +
                       "); reconnecting with backoff from " + std::to_string(kBackoffFirstSeconds) + " s to " +
                       std::to_string(kBackoffMaxSeconds) + " s, keeping up to " +
                       std::to_string(outlet->settings_.queue) + " events";
        }
    }
    outlet->changed_.notify_all();
    if (!line.empty()) outlet->log_(line);
}

// Called with mutex_ held. True also when the entry still waits for its other message; broker_
// changes only when the whole entry is acknowledged.
bool MqttOutlet::Acknowledged(int mid) {
    if (!inflight_ || queue_.empty()) return false;
    Entry &entry = queue_.front();
    bool known = false;
    for (size_t i = 0; i < entry.messages.size(); ++i)
        if (entry.mids[i].count(mid)) {
            entry.acked[i] = true;
            known = true;
        }
    if (!known) return false;
    for (bool acked : entry.acked)
        if (!acked) return true;
    for (const Message &m : entry.messages)
        if (m.retain) {
            if (m.payload.empty())
                broker_.erase(m.topic);
            else
                broker_[m.topic] = m.payload;
        }
    // Destroys what entry refers to, so it comes after the last use; clearing inflight_ then lets
    // Send() take the next entry.
    queue_.pop_front();
    inflight_ = false;
    return true;
}

void MqttOutlet::OnPublish(mosquitto *, void *self, int mid) {
    auto *outlet = static_cast<MqttOutlet *>(self);
    {
        std::lock_guard<std::mutex> lock(outlet->mutex_);
        // Noted by id, so Stop() finds the acknowledgement of "offline" even if it arrives before
        // Stop() begins to wait.
        if (outlet->stopping_) outlet->acked_at_end_.insert(mid);
        // An acknowledgement may overtake the sender's note of the message id.
        if (!outlet->Acknowledged(mid)) outlet->early_acks_.insert(mid);
    }
    outlet->changed_.notify_all();
}

void MqttOutlet::OnMessage(mosquitto *, void *self, const mosquitto_message *message) {
    // Only the records the broker kept (sent as retained on subscribing); our own live ones echo
    // back without the flag.
    if (!message || !message->retain || !message->topic) return;
    auto *outlet = static_cast<MqttOutlet *>(self);
    {
        std::lock_guard<std::mutex> lock(outlet->mutex_);
        std::string payload;
        if (message->payload && message->payloadlen > 0)
            payload.assign(static_cast<const char *>(message->payload), static_cast<size_t>(message->payloadlen));
        if (payload.empty())
            outlet->broker_.erase(message->topic);
        else
            outlet->broker_[message->topic] = payload;
        // A kept record of a device that is no longer on the bus shows up as a difference and is
        // cleared, once a round is done.
        outlet->resync_ = true;
    }
    outlet->changed_.notify_all();
}

void MqttOutlet::OnLog(mosquitto *, void *self, int level, const char *text) {
    // Errors only (TLS failures say what failed here); libmosquitto never logs the password.
    if (level != MOSQ_LOG_ERR || !text) return;
    auto *outlet = static_cast<MqttOutlet *>(self);
    std::lock_guard<std::mutex> lock(outlet->mutex_);
    outlet->last_error_ = text;
}

void MqttOutlet::Stop(std::chrono::milliseconds drain_for) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) return;
    // Cleared before the drain: Publish() takes nothing new from here on, so the queue can run
    // empty, and a second Stop() returns at once.
    started_ = false;
    // Let the sender finish the queue while the broker is there, for drain_for at most.
    changed_.wait_for(lock, drain_for, [this] { return !connected_ || !fatal_.empty() || queue_.empty(); });
    // Set only after the drain, because the sender leaves its loop as soon as it sees this.
    stopping_ = true;
    const bool connected = connected_;
    bool disconnected = false;  // by our own disconnect, seen by the network thread
    lock.unlock();
    changed_.notify_all();
    // The mutex must be free here: the sender needs it to wake from its wait and end.
    sender_.join();
    if (connected) {
        // Sent explicitly, because a proper disconnect makes the broker discard the will.
        const std::string topic = settings_.prefix + "/state";
        int mid = 0;
        if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(sizeof kOffline - 1), kOffline, kQos, true) ==
            MOSQ_ERR_SUCCESS) {
            lock.lock();
            changed_.wait_for(lock, kOfflineWait, [this, mid] { return acked_at_end_.count(mid) || !connected_; });
            lock.unlock();
        }
        lock.lock();
        // Read again, since the connection may have gone during the wait for "offline".
        const bool still = connected_;
        lock.unlock();
        // The network thread sends the disconnect and ends; a broker that does not read (stopped,
        // or its network gone) cannot hold the end up: after kDisconnectWait the thread is ended.
        if (still && mosquitto_disconnect(client_) == MOSQ_ERR_SUCCESS) {
            lock.lock();
            disconnected = changed_.wait_for(lock, kDisconnectWait, [this] { return !connected_; });
            lock.unlock();
        }
    }
    // Without a connection the network thread may be waiting out its backoff: it is ended.
    mosquitto_loop_stop(client_, !disconnected);
    // Only after the network thread has ended, as it uses the client and calls back into this
    // object.
    mosquitto_destroy(client_);
    client_ = nullptr;
}

}  // namespace zumf_tool::watch
