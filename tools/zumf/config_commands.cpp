// SPDX-License-Identifier: MIT
// `config`: the registry file in use, the default port, the driver names per port type, and
// every line of the file that the library skips or whose driver does not load. The file is read with the library's own .reg
// parser (compiled into the tool), so the lines named here are exactly the ones it ignores.
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>

#include "common.h"
#include "driver_diagnosis.h"
#include "registry_file.h"

namespace zumf_tool {

namespace {

namespace reg = zumf::registry_file;

const char kPortKey[] = "Software\\Quentrel\\Zemble ORNA\\3.00";
const char kDebugKey[] = "Software\\Quentrel\\Zemble ORNA";
const char kSerialLineKey[] = "Software\\Quentrel\\Zemble ORNA\\3.00\\SerialLine";
const char kNetworkKey[] = "Software\\Quentrel\\Zemble ORNA\\3.00\\Network";
constexpr int kPortTypes = 16;

std::string Padded(const std::string &label) {
    return label + std::string(label.size() < 16 ? 16 - label.size() : 1, ' ');
}

// A REG_SZ as its text; other types as their type and bytes.
Json ValueJson(const reg::Value &v) {
    if (v.type == reg::kTypeSz) {
        std::string text(v.data.begin(), v.data.end());
        text = text.substr(0, text.find('\0'));
        return {{"type", "REG_SZ"}, {"value", text}};
    }
    if (v.type == reg::kTypeDword && v.data.size() == 4) {
        uint32_t n = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
        return {{"type", "REG_DWORD"}, {"value", n}};
    }
    return {{"type", v.type == reg::kTypeBinary ? "REG_BINARY" : "type " + std::to_string(v.type)},
            {"value", Hex(v.data)}};
}

// The line of the file that sets the value (compared without case, as the library compares
// names); 0 when it is not found.
int LineNaming(const std::string &path, const char *name) {
    std::ifstream file(path, std::ios::binary);
    std::istringstream in(reg::DocumentText(std::string(std::istreambuf_iterator<char>(file), {})));
    std::string wanted = std::string("\"") + name + "\"";
    for (char &c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        for (char &c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.find(wanted) != std::string::npos) return number;
    }
    return 0;
}

std::string ValueText(const Json &v) {
    if (v["type"] == "REG_SZ") return v["value"].get<std::string>();
    return v["type"].get<std::string>() + " " + v["value"].dump();
}

// The device file the serial-line driver opens for each port number: PortN, else the system's
// default name. Text output names the configured lines and the default port's.
void AddSerialLines(const reg::Document &doc, int default_number, Output &out) {
    reg::Key key = reg::FindKey(doc, kSerialLineKey);
    Json lines = Json::object();
    for (int n = 0; n < kPortTypes; ++n) {
        const std::string name = "Port" + std::to_string(n);
        const reg::Value *v = key.exists ? reg::FindValue(key, name.c_str()) : nullptr;
        std::string text;
        if (v && v->type == reg::kTypeSz) {
            text.assign(v->data.begin(), v->data.end());
            text = text.substr(0, text.find('\0'));
        }
        const bool configured = !text.empty();
#ifdef _WIN32
        if (!configured) text = "COM" + std::to_string(n + 1);
#else
        if (!configured) text = "/dev/ttyUSB" + std::to_string(n);
#endif
        lines[std::to_string(n)] = {{"line", text}, {"configured", configured}};
        if (configured || n == default_number)
            out.Text(Padded("serial line " + std::to_string(n)) + text + (configured ? "" : "  (default)"));
    }
    out.result()["serial_lines"] = lines;
}

std::string TextValue(const reg::Value *v) {
    if (!v || v->type != reg::kTypeSz) return "";
    std::string text(v->data.begin(), v->data.end());
    return text.substr(0, text.find('\0'));
}

// The server of each port number of the network port driver (PortN) and the values all its
// ports share: the token file, the certificate to trust and the call timeout.
void AddNetworkPorts(const reg::Document &doc, Output &out) {
    reg::Key key = reg::FindKey(doc, kNetworkKey);
    if (!key.exists) return;
    Json network = Json::object();
    Json ports = Json::object();
    for (int n = 0; n < kPortTypes; ++n) {
        const std::string name = "Port" + std::to_string(n);
        const std::string url = TextValue(reg::FindValue(key, name.c_str()));
        if (url.empty()) continue;
        ports[std::to_string(n)] = url;
        out.Text(Padded("network port " + std::to_string(n)) + url);
    }
    network["ports"] = ports;
    for (const char *name : {"TokenFile", "CAFile", "PinnedKey", "Timeout"}) {
        const std::string text = TextValue(reg::FindValue(key, name));
        if (text.empty()) continue;
        network[name] = text;
        out.Text(Padded(std::string("network ") + name) + text);
    }
    out.result()["network"] = network;
}

void RunConfig(Output &out) {
    const std::string path = reg::RegistryFilePath();
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    reg::Document doc;
    std::vector<reg::BadLine> bad;
    const bool readable = reg::ReadDocument(path.c_str(), &doc, &bad);
    Json &r = out.result();
    r["registry_file"] = path;
    r["exists"] = exists;
    out.Text(Padded("registry file") + path + (exists ? (readable ? "" : "  (unreadable)") : "  (missing: no keys)"));
    if (exists && !readable) throw Failure::File(path + ": cannot be read");

    int16_t number = 0, type = 0;
    int16_t result = QXReadDefaultPort(&number, &type);
    if (result == 1) {
        r["default_port"] = {{"type", type}, {"number", number}};
        out.Text(Padded("default port") + std::to_string(type) + ":" + std::to_string(number));
    } else {
        r["default_port"] = nullptr;
        out.Text(Padded("default port") + "none (QXReadDefaultPort: " + zumf_result_name(result, ZUMF_LAYER_NET) + ")");
    }

    reg::Key port_key = reg::FindKey(doc, kPortKey);
    Json types = Json::object();
    for (int t = 0; t < kPortTypes; ++t) {
        const std::string name = "TYPE" + std::to_string(t);
        const reg::Value *v = reg::FindValue(port_key, name.c_str());
        if (!v) continue;
        Json value = ValueJson(*v);
        types[name] = value;
        // Only a non-empty text names a driver; the library uses its default name otherwise.
        const char *note = value["type"] != "REG_SZ"        ? "  (ignored: not a text value)"
                           : value["value"].get<std::string>().empty() ? "  (ignored: empty)"
                                                                        : "";
        out.Text(Padded(name) + ValueText(value) + note);
    }
    r["types"] = types;
    AddSerialLines(doc, result == 1 ? number : -1, out);
    AddNetworkPorts(doc, out);
    reg::Key debug_key = reg::FindKey(doc, kDebugKey);
    for (const char *name : {"DebugLevel", "DebugFile"}) {
        const reg::Value *v = reg::FindValue(debug_key, name);
        if (!v) continue;
        Json value = ValueJson(*v);
        r[name] = value;
        out.Text(Padded(name) + ValueText(value));
    }

    // The port values parse, but the library takes any text as a number ("abc" is 0).
    for (const char *name : {"DefaultPortNum", "DefaultPortType"}) {
        const reg::Value *v = reg::FindValue(port_key, name);
        if (!v) continue;
        std::string reason;
        if (v->type != reg::kTypeSz) {
            reason = std::string("\"") + name + "\" is not a text value (the library ignores it)";
        } else {
            const std::string text = ValueJson(*v)["value"].get<std::string>();
            const bool valid = !text.empty() && text.size() <= 2 &&
                               text.find_first_not_of("0123456789") == std::string::npos && std::stoi(text) <= 15;
            const int read_as = std::strcmp(name, "DefaultPortNum") == 0 ? number : type;
            if (!valid)
                reason = std::string("\"") + name + "\"=\"" + text +
                         "\" is not a number from 0 to 15 (the library reads it as " +
                         (result == 1 ? std::to_string(read_as) : std::string("nothing")) + ")";
        }
        if (reason.empty()) continue;
        reg::BadLine b;
        b.file = path;
        b.line = LineNaming(path, name);
        b.reason = reason;
        bad.push_back(b);
    }

    const size_t lines_ignored = bad.size();
    // Drivers the registry names (and the default port's) that the library cannot load.
    for (int t = 0; t < kPortTypes; ++t) {
        const std::string name = "TYPE" + std::to_string(t);
        const bool named = types.contains(name) && types[name]["type"] == "REG_SZ" &&
                           !types[name]["value"].get<std::string>().empty();
        if (!named && !(result == 1 && type == t)) continue;
        char version[1024] = {0};  // room for any driver's version text
        if (QXGetTypeVersion(static_cast<int16_t>(t), version) != ZUMF_NO_DRIVER) continue;
        const std::string why = DriverLoadProblem(t);
        if (why.empty()) continue;
        reg::BadLine b;
        b.file = path;
        b.line = LineNaming(path, named ? name.c_str() : "DefaultPortType");
        b.reason = "port type " + std::to_string(t) + ": " + why;
        bad.push_back(b);
    }

    Json problems = Json::array();
    for (const reg::BadLine &b : bad) {
        problems.push_back({{"file", b.file}, {"line", b.line}, {"message", b.reason}, {"text", b.text}});
        out.Text(b.file + ":" + std::to_string(b.line) + ": " + b.reason);
    }
    r["problems"] = problems;
    std::string summary;
    if (lines_ignored > 0)
        summary = std::to_string(lines_ignored) + " line(s) of " + path + " do not parse; the library ignores them";
    if (bad.size() > lines_ignored)
        summary += (summary.empty() ? "" : "; ") + std::to_string(bad.size() - lines_ignored) +
                   " driver(s) named in " + path + " do not load";
    if (!summary.empty()) throw Failure::File(summary);
}

}  // namespace

void AddConfigCommand(CLI::App &app, Context &ctx) {
    CLI::App *config = app.add_subcommand("config", "Check the registry file: default port, drivers, bad lines");
    config->callback([&ctx] { ctx.run = [](Output &out) { RunConfig(out); }; });
}

}  // namespace zumf_tool
