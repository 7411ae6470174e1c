// SPDX-License-Identifier: MIT
// Where and how the watch publishes to an MQTT broker: the --mqtt options of `watch` and
// `serve`, what the registry supplies, and the checked connection settings made of them.
#pragma once

#include <cstddef>
#include <string>

#include <CLI/CLI.hpp>

#include "../session.h"

namespace zumf_tool::watch {

// Events kept while the broker is away (each with its device record); beyond that the oldest go.
constexpr size_t kDefaultMqttQueue = 1000;
constexpr size_t kMaxMqttQueue = 1000000;

// As given on the command line; empty strings are "not given".
struct MqttArgs {
    std::string url;  // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; empty: no broker
    std::string prefix, user, password_file, ca_file, cert_file, key_file;
    size_t queue = kDefaultMqttQueue;
};

// Adds --mqtt, --mqtt-prefix, --mqtt-user, --mqtt-password-file, --mqtt-ca, --mqtt-cert,
// --mqtt-key and --mqtt-queue to a command.
void AddMqttOptions(CLI::App &command, MqttArgs &args);

// The registry key whose values fill in the options not given (all text values): "Prefix",
// "User", "PasswordFile", "CAFile", "CertFile", "KeyFile". The broker's URL comes only from --mqtt.
constexpr char kMqttRegistryKey[] = "Software\\Quentrel\\Zemble ORNA\\3.00\\MQTT";

struct MqttSettings {
    std::string url;  // as given, for messages (it holds no password)
    std::string host;
    int port = 0;
    bool tls = false;
    std::string prefix;  // topics are PREFIX/devices/ROM, PREFIX/events, PREFIX/state
    std::string user, password;
    std::string ca_file, cert_file, key_file;
    size_t queue = kDefaultMqttQueue;
    std::string client_id;
};

// The settings for watching port, with the registry's values where no option was given; a bad
// URL, an unreadable or empty password file, a password without a user or a certificate without
// its key are usage failures (exit 2) that never show the password.
MqttSettings ResolveMqtt(const MqttArgs &args, const Port &port);
// zumf/HOST/T:N with the short host name (up to its first dot).
std::string DefaultMqttPrefix(const Port &port);

}  // namespace zumf_tool::watch
