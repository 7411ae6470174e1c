// SPDX-License-Identifier: MIT
// `version`, `search` and `info`: what the library and driver are, which devices are on the bus,
// and what the family record says about a device.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

#include "common.h"
#include "commands.h"
#include "session.h"

namespace zumf_tool {

namespace {

// A search that never ends (a bus changing under it) is cut off here.
constexpr size_t kMaxDevices = 4096;

void RunVersion(const Context &ctx, Output &out) {
    char library[ZUMF_VERSION_TEXT_SIZE + 8] = {0};
    Get_Version(library);
    out.result()["library"] = library;
    out.Text(std::string("library  ") + library);

    Port port = ResolvePort(ctx.port);
    char driver[256] = {0};
    int16_t r = QXGetTypeVersion(port.type, driver);
    driver[sizeof driver - 1] = '\0';
    if (r < 0)
        throw Failure::Result(r, ZUMF_LAYER_NET, "QXGetTypeVersion", "driver of port type " + std::to_string(port.type));
    out.result()["driver"] = {{"port_type", port.type}, {"version", driver}};
    out.Text(std::string("driver   ") + driver + "  (port type " + std::to_string(port.type) + ")");
}

struct SearchOptions {
    bool alarm = false;
    std::string family;
};

void RunSearch(const Context &ctx, Output &out, const SearchOptions &opts) {
    int family = opts.family.empty() ? -1 : ParseFamily(opts.family);
    Session session(ResolvePort(ctx.port));
    const int32_t h = session.handle();
    uint8_t *st = session.state();
    auto first = opts.alarm ? QXFirstAlarm : QXFirst;
    auto next = opts.alarm ? QXNextAlarm : QXNext;
    const char *next_name = opts.alarm ? "QXNextAlarm" : "QXNext";

    out.result()["port"] = {{"type", session.port().type}, {"number", session.port().number}};
    out.result()["search"] = opts.alarm ? "alarm" : "all";
    if (family >= 0) out.result()["family"] = Hex(std::vector<uint8_t>{static_cast<uint8_t>(family)});
    // Filled as the search goes, so a failure part-way still reports what was found.
    Json &devices = out.result()["devices"] = Json::array();

    int16_t r;
    const char *call;
    if (family >= 0) {
        r = QXFamilySearchSetup(h, st, static_cast<int16_t>(family));
        if (r != 1) throw Failure::Result(r, ZUMF_LAYER_NET, "QXFamilySearchSetup");
        r = next(h, st);
        call = next_name;
    } else {
        r = first(h, st);
        call = opts.alarm ? "QXFirstAlarm" : "QXFirst";
    }
    std::set<RomCode> seen;
    while (r == 1 && seen.size() < kMaxDevices) {
        RomCode rom = session.Current();
        // The search continues past the family it was set up for; stop where it changes.
        if (family >= 0 && rom[0] != family) break;
        if (!seen.insert(rom).second) break;  // the search came round again
        FamilyRecord record = ReadFamilyRecord(session);
        Json device = {{"rom", RomHex(rom)}, {"family", Hex(rom.data(), 1)}};
        std::string line = RomHex(rom);
        if (record.result == 1) {
            FamilyText text = SplitFamilyText(record.text);
            device["part"] = text.part;
            device["alternate"] = text.alternate;
            device["description"] = text.description;
            device["text"] = record.text;
            line += "  " + text.part + "  " + text.description;
        } else {
            // A family the library does not list has no family text: its text keys are null.
            device["part"] = nullptr;
            device["alternate"] = nullptr;
            device["description"] = "family not listed";
            device["text"] = nullptr;
            line += "  ?  family not listed";
        }
        devices.push_back(device);
        out.Text(line);
        r = next(h, st);
        call = next_name;
    }
    if (r < 0) throw Failure::Result(r, ZUMF_LAYER_NET, call);
    if (devices.empty() && !out.json()) {
        // An empty simulated bus because its file was never made deserves saying.
        const std::string bus_file = SimulatedBusFile(session.port());
        std::error_code ec;
        if (!bus_file.empty() && !std::filesystem::exists(bus_file, ec))
            std::fprintf(stderr, "zumf: no device found: port %s has no bus file %s (zumf sim create makes one)\n",
                         PortText(session.port()).c_str(), bus_file.c_str());
        else
            std::fprintf(stderr, "zumf: no device found\n");
    }
}

}  // namespace

void DescribeDevice(Session &session, const RomCode &rom, Output &out) {
    session.Select(rom);
    FamilyRecord record = ReadFamilyRecord(session);
    if (record.result != 1)
        throw Failure::Result(record.result, ZUMF_LAYER_NET, "QXGetFamilySpec", "family " + Hex(rom.data(), 1));
    FamilyText text = SplitFamilyText(record.text);
    Json &r = out.result();
    r["rom"] = RomHex(rom);
    r["family"] = Hex(rom.data(), 1);
    r["part"] = text.part;
    r["alternate"] = text.alternate;
    r["description"] = text.description;
    r["text"] = record.text;
    r["memory_type"] = record.memory_type;
    r["memory_type_name"] = MemoryTypeName(record.memory_type);
    r["pages"] = record.pages;
    r["page_length"] = record.page_length;
    r["status_pages"] = record.status_pages;
    r["overdrive"] = record.overdrive != 0;
    r["spec_byte7"] = record.spec_byte7;

    out.Text("rom           " + RomHex(rom));
    out.Text("family        " + Hex(rom.data(), 1));
    out.Text("part          " + text.part + (text.alternate.empty() ? "" : " (also " + text.alternate + ")"));
    out.Text("description   " + text.description);
    out.Text("memory type   " + std::to_string(record.memory_type) + " " + MemoryTypeName(record.memory_type));
    out.Text("pages         " + std::to_string(record.pages));
    out.Text("page length   " + std::to_string(record.page_length));
    out.Text("status pages  " + std::to_string(record.status_pages));
    out.Text(std::string("overdrive     ") + (record.overdrive ? "yes" : "no"));
    out.Text("spec byte 7   " + std::to_string(record.spec_byte7));
    out.Text("text          " + record.text);
}

namespace {

void RunInfo(const Context &ctx, Output &out, const std::string &rom_text) {
    RomCode rom = ParseRom(rom_text);
    Session session(ResolvePort(ctx.port));
    DescribeDevice(session, rom, out);
}

}  // namespace

void SearchCommand(const Context &ctx, Output &out, bool alarm, const std::string &family) {
    SearchOptions opts;
    opts.alarm = alarm;
    opts.family = family;
    RunSearch(ctx, out, opts);
}

void AddSearchCommands(CLI::App &app, Context &ctx) {
    CLI::App *version = app.add_subcommand("version", "Library version and the port type's driver version");
    version->callback([&ctx] { ctx.run = [&ctx](Output &out) { RunVersion(ctx, out); }; });

    auto search_opts = std::make_shared<SearchOptions>();
    CLI::App *search = app.add_subcommand("search", "List the devices on the bus");
    search->add_flag("--alarm", search_opts->alarm, "Only devices in an alarm state");
    search->add_option("--family", search_opts->family, "Only devices of this family (two hex digits)");
    search->callback([&ctx, search_opts] {
        ctx.run = [&ctx, search_opts](Output &out) { RunSearch(ctx, out, *search_opts); };
    });

    auto rom_text = std::make_shared<std::string>();
    CLI::App *info = app.add_subcommand("info", "The family record of a device");
    info->add_option("ROM", *rom_text, "Registration number, 16 hex digits, family code first")->required();
    info->callback([&ctx, rom_text] { ctx.run = [&ctx, rom_text](Output &out) { RunInfo(ctx, out, *rom_text); }; });
}

}  // namespace zumf_tool
