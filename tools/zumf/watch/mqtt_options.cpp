// SPDX-License-Identifier: MIT
// The --mqtt options, the registry's MQTT key and the checked settings.
#include "mqtt_options.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "../secret_file.h"
#include "platform/platform.h"

namespace zumf_tool::watch {

namespace {

// Builds checked broker settings from command options, registry values and defaults. ResolveMqtt
// splits the URL first, then fills each remaining text setting from its option or, when that is
// empty, from the registry, and tests the combinations only after both sources are merged. Bad
// input ends in a usage failure before any settings are returned.
constexpr int kMqttPort = 1883, kMqttsPort = 8883;
constexpr uint32_t kRegistryValueLimit = 1024;

std::string RegistryText(const char *name) {
    std::string text;
    zumf::platform::RegistryKey key = nullptr;
    if (!zumf::platform::OpenRegistryKey(kMqttRegistryKey, &key)) return text;
    uint8_t data[kRegistryValueLimit + 1] = {};
    // One less than the buffer, so a value of full length still has a zero byte after it.
    uint32_t size = kRegistryValueLimit;
    uint32_t type = 0;
    // A missing value or one of another type leaves the text empty, which OrRegistry's callers
    // treat as not set.
    if (zumf::platform::QueryRegistryValue(key, name, &type, data, &size) && type == zumf::platform::kRegSz)
        text.assign(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    zumf::platform::CloseRegistryKey(key);
    return text;
}

std::string OrRegistry(const std::string &given, const char *name) { return given.empty() ? RegistryText(name) : given; }

void CheckReadable(const std::string &file, const char *option) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Failure::Usage(std::string(option) + " " + file + ": " + std::strerror(errno));
}

}  // namespace

void AddMqttOptions(CLI::App &command, MqttArgs &args) {
    command.add_option("--mqtt", args.url, "Publish every change to this MQTT broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    command.add_option("--mqtt-prefix", args.prefix, "Topic prefix (default zumf/HOST/T:N)");
    command.add_option("--mqtt-user", args.user, "User name at the broker");
    command.add_option("--mqtt-password-file", args.password_file, "File whose first line is the password (needs --mqtt-user)");
    command.add_option("--mqtt-ca", args.ca_file, "CA certificate file that the broker's certificate must chain to (mqtts)");
    command.add_option("--mqtt-cert", args.cert_file, "Client certificate file (mqtts; needs --mqtt-key)");
    command.add_option("--mqtt-key", args.key_file, "Client certificate's private key file (mqtts)");
    command.add_option("--mqtt-queue", args.queue, "Events kept while the broker is away (default 1000)")
        ->check(CLI::Range(static_cast<size_t>(1), kMaxMqttQueue));
}

std::string DefaultMqttPrefix(const Port &port) {
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
    std::string name = host;
    // Cuts the name at its first dot: host "pi.lan" on port 5:1 gives "zumf/pi/5:1".
    name = name.substr(0, name.find('.'));
    return "zumf/" + name + "/" + PortText(port);
}

MqttSettings ResolveMqtt(const MqttArgs &args, const Port &port) {
    MqttSettings s;
    s.url = args.url;
    const std::string &url = args.url;
    const size_t scheme_end = url.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
    if (scheme != "mqtt" && scheme != "mqtts")
        throw Failure::Usage("--mqtt: '" + url + "' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    s.tls = scheme == "mqtts";
    std::string authority = url.substr(scheme_end + 3);
    if (!authority.empty() && authority.back() == '/') authority.pop_back();
    if (authority.find('@') != std::string::npos)
        throw Failure::Usage("--mqtt: give the user with --mqtt-user and the password in --mqtt-password-file, not in the URL");
    if (authority.find('/') != std::string::npos)
        throw Failure::Usage("--mqtt: '" + url + "' has a path; the topics come from --mqtt-prefix");
    s.port = s.tls ? kMqttsPort : kMqttPort;
    std::string host = authority;
    if (!host.empty() && host.front() == '[') {  // [IPv6]:PORT
        const size_t close = host.find(']');
        if (close == std::string::npos) throw Failure::Usage("--mqtt: '" + url + "': unclosed [");
        // For "[::1]:8884" the bracket closes at index 4, the port is read from index 6 and the
        // host becomes "::1". Without text after the bracket the scheme's default port stays.
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') throw Failure::Usage("--mqtt: '" + url + "': text after ]");
            s.port = static_cast<int>(ParseNumber(host.substr(close + 2), 1, 65535, "--mqtt port"));
        }
        host = host.substr(1, close - 1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        s.port = static_cast<int>(ParseNumber(host.substr(colon + 1), 1, 65535, "--mqtt port"));
        host = host.substr(0, colon);
    }
    if (host.empty()) throw Failure::Usage("--mqtt: '" + url + "' names no host");
    s.host = host;

    s.prefix = OrRegistry(args.prefix, "Prefix");
    if (s.prefix.empty()) s.prefix = DefaultMqttPrefix(port);
    while (!s.prefix.empty() && s.prefix.back() == '/') s.prefix.pop_back();
    // Tested after the closing slashes are removed, so a prefix of only slashes counts as empty.
    // MQTT allows + and # in subscriptions but not in the topic of a published message.
    if (s.prefix.empty() || s.prefix.find_first_of("+#") != std::string::npos)
        throw Failure::Usage("--mqtt-prefix: '" + s.prefix + "' is empty or holds a wildcard (+ or #)");

    s.user = OrRegistry(args.user, "User");
    const std::string password_file = OrRegistry(args.password_file, "PasswordFile");
    if (!password_file.empty()) {
        // The user may come from the registry too, so a password file option alone is enough when
        // a User value is stored there.
        if (s.user.empty()) throw Failure::Usage("--mqtt-password-file needs --mqtt-user");
        s.password = ReadSecretFile(password_file, "--mqtt-password-file", "password");
    }
    s.ca_file = OrRegistry(args.ca_file, "CAFile");
    s.cert_file = OrRegistry(args.cert_file, "CertFile");
    s.key_file = OrRegistry(args.key_file, "KeyFile");
    if (!s.tls && !(s.ca_file.empty() && s.cert_file.empty() && s.key_file.empty()))
        throw Failure::Usage("--mqtt-ca, --mqtt-cert and --mqtt-key need an mqtts:// broker");
    if (s.cert_file.empty() != s.key_file.empty()) throw Failure::Usage("--mqtt-cert and --mqtt-key go together");
    if (!s.ca_file.empty()) CheckReadable(s.ca_file, "--mqtt-ca");
    if (!s.cert_file.empty()) CheckReadable(s.cert_file, "--mqtt-cert");
    if (!s.key_file.empty()) CheckReadable(s.key_file, "--mqtt-key");
    s.queue = args.queue;

    char host_name[256] = {0};
    gethostname(host_name, sizeof host_name - 1);
    // A broker drops an existing connection when another client connects with the same id, so
    // process id and port keep several watchers on one host apart. Host "pi", process 4711 and
    // port 5:1 give "zumf-pi-4711-5-1".
    s.client_id = "zumf-" + std::string(host_name).substr(0, 40) + "-" + std::to_string(getpid()) + "-" +
                  std::to_string(port.type) + "-" + std::to_string(port.number);
    return s;
}

}  // namespace zumf_tool::watch
