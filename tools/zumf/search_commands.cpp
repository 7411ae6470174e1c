// SPDX-License-Identifier: MIT
// `version`, `search` and `info`: what the library and driver are, which devices are on the bus,
// and what the family record says about a device.
#include <cstdio>
#include <filesystem>
#include <memory>

#include "common.h"
#include "device_search.h"
#include "commands.h"
#include "session.h"

namespace zumf_tool {

namespace {

// Answers three questions: which library and driver are in use, which devices the bus holds, and
// what the family record says about one of them. The version query needs no session; search and
// info open one on the resolved port and read family records through it. Results go into
// out.result() and to out.Text() side by side, and failures are thrown as Failure.
// AddSearchCommands stores the chosen command in ctx.run, so nothing runs during parsing.
void RunVersion(const Context &ctx, Output &out) {
    char library[ZUMF_VERSION_TEXT_SIZE + 8] = {0};
    Get_Version(library);
    out.result()["library"] = library;
    out.Text(std::string("library  ") + library);

    Port port = ResolvePort(ctx.port);
    char driver[256] = {0};
    int16_t r = QXGetTypeVersion(port.type, driver);
    // Ends the text inside the buffer even if the driver filled it to the last byte, as it is
    // printed as a C string below.
    driver[sizeof driver - 1] = '\0';
    // The library version is already in the result and printed by now, so a missing driver does
    // not hide it.
    if (r < 0)
        throw Failure::Result(r, ZUMF_LAYER_NET, "QXGetTypeVersion", "driver of port type " + std::to_string(port.type));
    out.result()["driver"] = {{"port_type", port.type}, {"version", driver}};
    out.Text(std::string("driver   ") + driver + "  (port type " + std::to_string(port.type) + ")");
}

void RunSearch(const Context &ctx, Output &out, const SearchScope &scope) {
    Session session(ResolvePort(ctx.port));
    out.result()["port"] = {{"type", session.port().type}, {"number", session.port().number}};
    out.result()["search"] = scope.alarm ? "alarm" : "all";
    if (scope.family >= 0) out.result()["family"] = Hex(std::vector<uint8_t>{static_cast<uint8_t>(scope.family)});
    // Filled as the search goes, so a failure part-way still reports what was found.
    Json &devices = out.result()["devices"] = Json::array();
    ForEachDevice(session, scope, [&](const RomCode &rom) {
        std::string line;
        Json device = {{"rom", RomHex(rom)}};
        const Json family = FamilyTextJson(rom, ReadFamilyRecord(session), &line);
        for (const auto &item : family.items()) device[item.key()] = item.value();
        devices.push_back(device);
        out.Text(RomHex(rom) + "  " + line);
    });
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

// Selects the device and reads its family record. Unlike in a search, a family that is not listed
// is an error here, as there would be nothing to describe. The result and the text lines are
// filled only after that test, so a failure leaves no half description.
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
    // Stored as a plain number in the record, turned into true or false for JSON and into yes or
    // no for text.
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

// The number is parsed before the session is opened, so a mistyped one costs no bus traffic.
void RunInfo(const Context &ctx, Output &out, const std::string &rom_text) {
    RomCode rom = ParseRom(rom_text);
    Session session(ResolvePort(ctx.port));
    DescribeDevice(session, rom, out);
}

}  // namespace

void SearchCommand(const Context &ctx, Output &out, bool alarm, const std::string &family) {
    SearchScope scope;
    scope.alarm = alarm;
    if (!family.empty()) scope.family = ParseFamily(family);
    RunSearch(ctx, out, scope);
}

void AddSearchCommands(CLI::App &app, Context &ctx) {
    CLI::App *version = app.add_subcommand("version", "Library version and the port type's driver version");
    version->callback([&ctx] { ctx.run = [&ctx](Output &out) { RunVersion(ctx, out); }; });

    struct SearchOptions {
        bool alarm = false;
        std::string family;
    };
    auto search_opts = std::make_shared<SearchOptions>();
    CLI::App *search = app.add_subcommand("search", "List the devices on the bus");
    search->add_flag("--alarm", search_opts->alarm, "Only devices in an alarm state");
    search->add_option("--family", search_opts->family, "Only devices of this family (two hex digits)");
    search->callback([&ctx, search_opts] {
        ctx.run = [&ctx, search_opts](Output &out) {
            SearchCommand(ctx, out, search_opts->alarm, search_opts->family);
        };
    });

    auto rom_text = std::make_shared<std::string>();
    CLI::App *info = app.add_subcommand("info", "The family record of a device");
    info->add_option("ROM", *rom_text, "Registration number, 16 hex digits, family code first")->required();
    info->callback([&ctx, rom_text] { ctx.run = [&ctx, rom_text](Output &out) { RunInfo(ctx, out, *rom_text); }; });
}

}  // namespace zumf_tool
