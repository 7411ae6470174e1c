// `config`: the registry file in use, the default port, the driver names per port type, and
// every line of the file that the library would skip.
#include <memory>

#include "common.h"
#include "registry_check.h"

namespace zumf_tool {

namespace {

const char kPortKey[] = "HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00";
const char kDebugKey[] = "HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA";
constexpr int kPortTypes = 16;

std::string Padded(const std::string &label) { return label + std::string(label.size() < 16 ? 16 - label.size() : 1, ' '); }

std::string Describe(const RegistryValue &v) {
    std::string text = v.type == "REG_SZ" ? v.text : v.type + " " + v.text;
    return text + "  (line " + std::to_string(v.line) + ")";
}

void RunConfig(Output &out) {
    RegistryFile file = CheckRegistryFile(RegistryFilePath());
    Json &r = out.result();
    r["registry_file"] = file.path;
    r["exists"] = file.exists;
    out.Text(Padded("registry file") + file.path + (file.exists ? "" : "  (missing: no keys)"));

    int16_t number = 0, type = 0;
    int16_t result = QXReadDefaultPort(&number, &type);
    if (result == 1) {
        r["default_port"] = {{"type", type}, {"number", number}};
        out.Text(Padded("default port") + std::to_string(type) + ":" + std::to_string(number));
    } else {
        r["default_port"] = nullptr;
        out.Text(Padded("default port") + "none (QXReadDefaultPort: " + zumf_result_name(result, ZUMF_LAYER_NET) + ")");
    }

    Json &types = r["types"] = Json::object();
    for (int t = 0; t < kPortTypes; ++t) {
        std::string name = "TYPE" + std::to_string(t);
        const RegistryValue *v = file.Find(kPortKey, name);
        if (!v) continue;
        types[name] = {{"type", v->type}, {"value", v->text}, {"line", v->line}};
        // Only text values name a driver; the library passes over the others.
        const char *note = v->type != "REG_SZ" ? "  ignored: not a text value" : v->text.empty() ? "  ignored: empty" : "";
        out.Text(Padded(name) + Describe(*v) + note);
    }
    for (const char *name : {"DebugLevel", "DebugFile"}) {
        const RegistryValue *v = file.Find(kDebugKey, name);
        if (!v) continue;
        r[name] = v->text;
        out.Text(Padded(name) + Describe(*v));
    }

    Json &problems = r["problems"] = Json::array();
    for (const RegistryProblem &p : file.problems) {
        problems.push_back({{"file", file.path}, {"line", p.line}, {"message", p.message}});
        out.Text(file.path + ":" + std::to_string(p.line) + ": " + p.message);
    }
    if (!file.problems.empty())
        throw Failure::File(std::to_string(file.problems.size()) + " line(s) of " + file.path +
                            " do not parse; the library ignores them");
}

}  // namespace

void AddConfigCommand(CLI::App &app, Context &ctx) {
    CLI::App *config = app.add_subcommand("config", "Check the registry file: default port, drivers, bad lines");
    config->callback([&ctx] { ctx.run = [](Output &out) { RunConfig(out); }; });
}

}  // namespace zumf_tool
