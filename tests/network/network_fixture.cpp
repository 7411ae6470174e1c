// SPDX-License-Identifier: MIT
#include "network_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace zumf_test {

// Runs a server process over the simulated bus and points this process's network driver at it
// through the registry that the bus writes. Serve starts the server first and calls PointClientAt
// afterwards, because the default target is the URL the running server reports. Sessions opened by
// StartClient are remembered until EndAll ends them. The raw helpers bypass the driver and speak
// HTTP to the server itself, so they need a successful Serve before them.
bool ServedBus::Serve(const std::vector<std::string> &args, const std::string &values, const std::string &url_override,
                      const std::string &listen) {
    std::vector<std::string> words = {"--port", kServedPort, "--listen", listen};
    words.insert(words.end(), args.begin(), args.end());
    // The old server object goes before the new one is built. The assignment alone would build the
    // new one while the old still existed, with the same served port and log file.
    server.reset();
    server = std::make_unique<NetServer>(words, bus.ProgramEnvironment(), bus.dir() + "/serve.log");
    if (!server->running()) return false;
    PointClientAt(url_override.empty() ? server->url() : url_override, values);
    return true;
}

void ServedBus::PointClientAt(const std::string &target, const std::string &values) {
    url = target;
    bus.WriteRegistry(NetworkRegistry({{kNetPortNumber, url + "/" + kServedPort}}, values));
}

int32_t ServedBus::StartClient() {
    const int32_t handle = QXExtendedStartSession(kNetPortNumber, kNetworkPortType, nullptr);
    if (handle > 0) sessions.push_back(handle);
    return handle;
}

void ServedBus::EndAll() {
    // Only StartClient adds to this list; a session from StartLocal must be ended by its caller.
    for (int32_t h : sessions) QXEndSession(h);
    sessions.clear();
}

int16_t ServedBus::Select(int32_t handle, uint8_t *sb, const Rom &rom) {
    int16_t r[ZUMF_ROM_SIZE];
    for (int i = 0; i < ZUMF_ROM_SIZE; ++i) r[i] = rom[static_cast<size_t>(i)];
    return QXRom(handle, sb, r);
}

std::unique_ptr<httplib::Client> ServedBus::RawClient() const {
    auto client = std::make_unique<httplib::Client>(server->url());
    client->set_connection_timeout(2);
    client->set_read_timeout(2);
    return client;
}

std::string ServedBus::RawLease(httplib::Client &client, int *status, const httplib::Headers &headers) {
    const std::string body = RawCallBody(skeinnet::SessionStartEntry(), {0});
    auto response = client.Post((std::string(skeinnet::kPathPrefix) + "/ports/" + kServedPort + "/lease").c_str(), headers,
                                body, "application/octet-stream");
    *status = response ? response->status : 0;
    // Status 0 means that no HTTP answer came at all, so a caller can tell a failed connection
    // from a refusal such as 401 or 409.
    if (!response || response->status != 201) return "";
    skeinnet::CallResult result;
    std::string error;
    if (!skeinnet::DecodeResult(response->body, &result, &error)) return "";
    return std::string(result.data.begin(), result.data.end());
}

bool ServedBus::PortLeased() const {
    auto response = RawClient()->Get((std::string(skeinnet::kPathPrefix) + "/ports").c_str());
    // A failed request also counts as not leased.
    return response && response->body.find(std::string(kServedPort) + " leased") != std::string::npos;
}

bool ServedBus::WaitForLease(double seconds) const {
    const auto start = Clock::now();
    while (!PortLeased()) {
        // The limit is checked after a failed look, so the port is asked about at least once even
        // with a limit of 0.
        if (SecondsSince(start) > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string RawCallBody(const skeinnet::RemoteEntry &entry, const std::vector<int32_t> &arguments,
                        const std::vector<uint8_t> &data) {
    skeinnet::CallRequest request;
    request.arguments = arguments;
    // The flag must follow the entry, since the body's layout depends on it; the state itself is
    // left at its default.
    request.has_carry = entry.carry;
    request.data = data;
    return skeinnet::EncodeRequest(request);
}

}  // namespace zumf_test
