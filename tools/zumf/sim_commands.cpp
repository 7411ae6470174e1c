// SPDX-License-Identifier: MIT
// `sim`: create and change simulated buses (bus<N>.json in the simulator's folder), also while a
// session has the bus open: the session takes the change up at its next reset.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bus_file.h"
#include "common.h"
#include "device.h"
#include "portability.h"
#include "session.h"

namespace zumf_tool {

namespace {

// Creates, edits and lists simulated bus files for the `sim` subcommands. AddSimCommands only
// declares the options; each parse callback stores a closure in ctx.run, and the work starts when
// that is called. A command that changes an existing bus resolves the path, takes the edit lock,
// loads the file, changes the data in memory and saves it once. The lock has to come before the
// load, or another writer's change could be overwritten. Errors are thrown, so one raised before
// the save leaves the file as it was.
constexpr int kMaxAddCount = 1000;
constexpr uint64_t kSerialMask = 0xFFFFFFFFFFFFull;  // 48-bit serial number
constexpr int kSerialBytes = 6;
// Random serials are drawn until one is free; a bus this full is not a real case.
constexpr int kMaxDraws = 100000;

// The bus file of the --port number, or of the registry's default port number (0 without one).
std::string BusPath(const Context &ctx) {
    // Only the port number picks the file: with --port 5:2 the type 5 is checked by ResolvePort
    // and then dropped. Without --port a missing default is no error here, unlike in ResolvePort.
    int number = 0;
    if (!ctx.port.empty()) {
        number = ResolvePort(ctx.port).number;
    } else {
        int16_t n = 0, t = 0;
        if (QXReadDefaultPort(&n, &t) == 1) number = n;
    }
    return skeinsim::BusFilePath(number);
}

// A failed lookup reads as "not there" instead of throwing, so Load reports it as a missing file.
bool Exists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// With missing_is_empty a missing file gives an empty bus, which lets `sim add` start a new one.
// The other callers pass false and fail, since they need a bus that exists.
skeinsim::BusFileData Load(const std::string &path, bool missing_is_empty) {
    skeinsim::BusFileData data;
    if (!Exists(path)) {
        if (missing_is_empty) return data;
        throw Failure(kExitFailed, path + ": no such bus file (make one with `zumf sim create`)");
    }
    std::string error;
    // Sent through BusFileFailure so that the file and line reach the error object, as they do
    // when a session opens the same file.
    if (!skeinsim::LoadBusFile(path, &data, &error)) throw BusFileFailure(error);
    return data;
}

void Save(const std::string &path, const skeinsim::BusFileData &data) {
    std::string error;
    // The path is named here in case the writer fails without giving a text.
    if (!skeinsim::SaveBusFile(path, data, &error)) throw Failure::File(error.empty() ? path + ": cannot save" : error);
}

// Held from loading the bus file to saving it: a session open on the port saves and reloads only
// under the same lock, so it neither saves over this edit nor has its own saves undone by it.
class EditLock {
  public:
    explicit EditLock(const std::string &bus_path) : lock_(bus_path), guard_(lock_) {
        std::string error;
        // Throwing here ends the command before it has loaded anything.
        if (!guard_.Lock(&error)) throw Failure::File(error);
    }

  private:
    // Has to stay declared before guard_: members are built in declaration order and destroyed in
    // reverse, so the guard goes away while its lock still exists.
    skeinsim::BusEditLock lock_;
    skeinsim::BusEditGuard guard_;
};

// The tool and the simulator each have their own type for a registration number. This and
// FromBytes copy between them in the same byte order, over the length of RomCode.
skeinsim::RomBytes ToBytes(const RomCode &rom) {
    skeinsim::RomBytes bytes{};
    for (size_t i = 0; i < rom.size(); ++i) bytes[i] = rom[i];
    return bytes;
}

RomCode FromBytes(const skeinsim::RomBytes &bytes) {
    RomCode rom{};
    for (size_t i = 0; i < rom.size(); ++i) rom[i] = bytes[i];
    return rom;
}

// Returns an iterator into data, so callers can change or erase the record in place; adding or
// removing devices makes it invalid. An unknown number throws, so the result can be used without
// comparing it with end().
std::vector<skeinsim::DeviceRecord>::iterator FindDevice(skeinsim::BusFileData &data, const RomCode &rom,
                                                         const std::string &path) {
    for (auto it = data.devices.begin(); it != data.devices.end(); ++it)
        if (FromBytes(it->rom) == rom) return it;
    throw Failure(kExitFailed, path + ": no device " + RomHex(rom));
}

// Fault settings of the device models (the "faults" object of a device's record), by the names the
// command takes. Memory types: which models have the fault (empty: every device).
struct FaultSetting {
    // The spelling on the command line, which FaultsText also prints.
    const char *name;
    // The key in the bus file. It cannot be derived from the name: lose-presence is stored as
    // lost_presence.
    const char *key;
    std::vector<int> memory_types;
    const char *what;  // what the devices lack when the fault does not apply
    nlohmann::json off;  // the value that is no fault (the key is then left out), null: none
};

// The table is built at the first call and lives until the program ends, so RunFault can keep
// pointers into it. Its order is also the order in which FaultsText prints.
const std::vector<FaultSetting> &FaultSettings() {
    static const std::vector<FaultSetting> settings = {
        {"flip-rate", "flip_rate", {}, "", 0.0},
        {"lose-presence", "lost_presence", {}, "", 0},
        {"copy-fails", "copy_fails",
         {skeinsim::kMemEepromOtp, skeinsim::kMemNvramCounter, skeinsim::kMemEeprom, skeinsim::kMemTempLogger,
          skeinsim::kMemSha},
         "no copy command (only scratchpad devices copy)", 0},
        {"bits-per-pulse", "bits_per_pulse",
         {skeinsim::kMemEprom, skeinsim::kMemEpromExt, skeinsim::kMemEpromSwitch},
         "no programming pulse (only EPROM devices are programmed)", 8},
        {"power-lost-after", "power_lost_after_pulses",
         {skeinsim::kMemEprom, skeinsim::kMemEpromExt, skeinsim::kMemEpromSwitch},
         "no programming pulse (only EPROM devices are programmed)", nullptr},
    };
    return settings;
}

// The word "clear" is listed in the message but is not in the table, so RunFault has to handle it
// before it looks up a fault name.
const FaultSetting &FindFault(const std::string &name) {
    for (const FaultSetting &setting : FaultSettings())
        if (name == setting.name) return setting;
    throw Failure::Usage("fault: '" + name + "' is not one of flip-rate, lose-presence, copy-fails, bits-per-pulse, "
                         "power-lost-after, clear");
}

std::string FaultsText(const nlohmann::json &faults) {
    std::string text;
    // Walks the table rather than the JSON object, so the order is fixed and a key without a table
    // entry is not printed.
    for (const FaultSetting &setting : FaultSettings()) {
        auto it = faults.find(setting.key);
        if (it == faults.end()) continue;
        // A flip_rate of 0.01 with flip_seed 7 prints as "flip-rate 0.01 (seed 7)"; a stored true
        // prints as "always".
        text += (text.empty() ? "" : ", ") + std::string(setting.name) + " " +
                (it->is_boolean() ? std::string(it->get<bool>() ? "always" : "never") : it->dump());
        if (std::string(setting.key) == "flip_rate" && faults.contains("flip_seed"))
            text += " (seed " + faults["flip_seed"].dump() + ")";
    }
    return text;
}

// Registration number: family, the serial's six bytes as they are written (most significant
// first), CRC8.
RomCode MakeRom(uint8_t family, uint64_t serial) {
    RomCode rom{};
    rom[0] = family;
    // The first step shifts by 40 bits and the last by 0, so serial 0x0102 puts 0x01 in rom[5] and
    // 0x02 in rom[6], with zeros before them.
    for (int i = 0; i < kSerialBytes; ++i) rom[1 + i] = static_cast<uint8_t>(serial >> (8 * (kSerialBytes - 1 - i)));
    // Computed last, because the family and the serial have to be in place first.
    rom[7] = RomCrc(rom);
    return rom;
}

// Advances the caller's state at each call and mixes a copy of it into the result. The same
// starting state gives the same series, which makes --seed repeatable.
uint64_t SplitMix64(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void RunCreate(const Context &ctx, Output &out, bool force) {
    std::string path = BusPath(ctx);
    // Taken before the existence test, so no other holder of the lock can create the file between
    // the test and the save.
    const EditLock lock(path);
    // With --force the old file is not loaded at all, so one that cannot be parsed can be replaced
    // as well; its devices are dropped.
    if (Exists(path) && !force) throw Failure(kExitFailed, path + ": exists already (--force replaces it)");
    Save(path, skeinsim::BusFileData{});
    out.result()["bus_file"] = path;
    out.result()["devices"] = 0;
    out.Text("created empty bus " + path);
}

// Family, serial and seed stay as text until RunAdd parses them; an empty serial or seed means
// that the option was not given.
struct AddOptions {
    std::string family;
    int count = 1;
    bool alarm = false;
    std::string serial;
    std::string seed;
};

// All devices are added in memory and saved together, so a failure at the third of five leaves the
// file without the first two as well.
void RunAdd(const Context &ctx, Output &out, const AddOptions &opts) {
    uint8_t family = ParseFamily(opts.family);
    if (opts.count < 1 || opts.count > kMaxAddCount)
        throw Failure::Usage("--count: " + std::to_string(opts.count) + " is outside 1-" + std::to_string(kMaxAddCount));
    std::string path = BusPath(ctx);
    const EditLock lock(path);
    skeinsim::BusFileData data = Load(path, true);

    // Searches the list that is being extended, so devices added earlier in the same run count as
    // taken too.
    auto on_bus = [&data](const RomCode &rom) {
        for (const auto &d : data.devices)
            if (FromBytes(d.rom) == rom) return true;
        return false;
    };
    // Without --serial the serials come from a generator seeded with --seed, or else with a
    // counter of the family and the devices already on the bus, so repeated runs differ.
    uint64_t state = 0;
    // Without a seed the family fills the high half and the device count the low half: family 0x28
    // on a bus of three devices starts from 0x2800000003.
    if (!opts.seed.empty())
        state = static_cast<uint64_t>(ParseNumber(opts.seed, 0, 0x7FFFFFFF, "--seed"));
    else
        state = (static_cast<uint64_t>(family) << 32) | data.devices.size();
    uint64_t first_serial = 0;
    if (!opts.serial.empty()) {
        std::vector<uint8_t> bytes = ParseHexBytes(opts.serial, "--serial");
        // Checked before the bytes are joined, so that the value is known to fit in 48 bits.
        if (bytes.size() != kSerialBytes) throw Failure::Usage("--serial: wants 12 hex digits (6 bytes)");
        // The first byte ends up most significant: 00 00 00 00 01 FF becomes 511.
        for (uint8_t b : bytes) first_serial = (first_serial << 8) | b;
    }

    Json added = Json::array();
    for (int i = 0; i < opts.count; ++i) {
        RomCode rom{};
        if (!opts.serial.empty()) {
            // Counting up wraps within 48 bits: the serial after FFFFFFFFFFFF is 000000000000.
            rom = MakeRom(family, (first_serial + static_cast<uint64_t>(i)) & kSerialMask);
            // A chosen serial that is taken is an error rather than skipped, because the user
            // asked for exactly that number.
            if (on_bus(rom)) throw Failure(kExitFailed, path + ": " + RomHex(rom) + " is on the bus already");
        } else {
            int draws = 0;
            do {
                // Repeating a run with the same family and seed draws the same serials again,
                // passes over those still on the bus and goes on to free ones. The limit applies
                // to each device separately.
                if (++draws > kMaxDraws) throw Failure(kExitFailed, path + ": no free serial number found");
                rom = MakeRom(family, SplitMix64(state) & kSerialMask);
            } while (on_bus(rom));
        }
        skeinsim::DeviceRecord device;
        device.rom = ToBytes(rom);
        device.alarm = opts.alarm;
        data.devices.push_back(device);
        added.push_back(RomHex(rom));
    }
    Save(path, data);
    out.result()["bus_file"] = path;
    out.result()["added"] = added;
    out.result()["devices"] = data.devices.size();
    for (const auto &rom : added) out.Text("added " + rom.get<std::string>());
}

void RunRemove(const Context &ctx, Output &out, const std::string &rom_text) {
    RomCode rom = ParseRom(rom_text, false);
    std::string path = BusPath(ctx);
    const EditLock lock(path);
    skeinsim::BusFileData data = Load(path, false);
    // The whole record goes, with its memory and fault settings. An unknown number throws in
    // FindDevice, so erase gets a valid position.
    data.devices.erase(FindDevice(data, rom, path));
    Save(path, data);
    out.result()["bus_file"] = path;
    out.result()["removed"] = RomHex(rom);
    out.result()["devices"] = data.devices.size();
    out.Text("removed " + RomHex(rom));
}

void RunList(const Context &ctx, Output &out) {
    std::string path = BusPath(ctx);
    // Read without the edit lock, since nothing is written back.
    skeinsim::BusFileData data = Load(path, false);
    out.result()["bus_file"] = path;
    Json devices = Json::array();
    for (const auto &d : data.devices) {
        RomCode rom = FromBytes(d.rom);
        Json device = {{"rom", RomHex(rom)}, {"alarm", d.alarm}};
        // Both texts are seven characters wide, so the columns after them line up.
        std::string line = RomHex(rom) + (d.alarm ? "  alarm" : "  -    ");
        if (d.has_memory) {
            device["memory_bytes"] = d.memory.size();
            line += "  memory " + std::to_string(d.memory.size()) + " bytes";
        } else {
            line += "  memory blank";
        }
        if (d.has_status) {
            device["status_bytes"] = d.status.size();
            line += "  status " + std::to_string(d.status.size()) + " bytes";
        }
        auto faults = d.extra.find("faults");
        // The shape is checked because the simulator's extra data comes from the file as it
        // stands. An empty object is treated like no faults.
        if (faults != d.extra.end() && faults->is_object() && !faults->empty()) {
            // Goes through text to get from the record's JSON type to the one used for output.
            device["faults"] = Json::parse(faults->dump());
            line += "  faults: " + FaultsText(*faults);
        }
        devices.push_back(device);
        out.Text(line);
    }
    out.result()["devices"] = devices;
    out.result()["real_time"] = skeinsim::RealTime(data);
    if (data.devices.empty()) out.Text("no devices on " + path);
    if (skeinsim::RealTime(data)) out.Text("bus time: real");
}

void RunAlarm(const Context &ctx, Output &out, const std::string &rom_text, const std::string &state) {
    RomCode rom = ParseRom(rom_text, false);
    std::string path = BusPath(ctx);
    const EditLock lock(path);
    skeinsim::BusFileData data = Load(path, false);
    // Any text but "on" would clear the alarm; the option's own check admits just "on" and "off".
    FindDevice(data, rom, path)->alarm = state == "on";
    Save(path, data);
    out.result()["bus_file"] = path;
    out.result()["rom"] = RomHex(rom);
    out.result()["alarm"] = state == "on";
    out.Text(RomHex(rom) + " alarm " + state);
}

// A count of events, or "always" (a boolean true in the record).
nlohmann::json CountOrAlways(const std::string &value, const std::string &what) {
    // The boolean keeps "always" apart from counts: "always" is stored as true and "3" as the
    // number 3.
    if (value == "always") return true;
    return ParseNumber(value, 0, 0x7FFFFFFF, what);
}

// Empty strings mean "not given", and RunFault tells showing, clearing and setting apart by them.
struct FaultOptions {
    std::string rom, fault, value, seed;
};

// Has three modes. Without a fault it shows the settings and saves nothing; with "clear" it
// removes one or all; otherwise it stores a value. The setting pointer is null when showing and
// when clearing everything, which the later steps rely on.
void RunFault(const Context &ctx, Output &out, const FaultOptions &opts) {
    RomCode rom = ParseRom(opts.rom, false);
    const bool show = opts.fault.empty();
    const bool clear = opts.fault == "clear";
    const FaultSetting *setting = show || clear ? nullptr : &FindFault(opts.fault);
    // After "clear" the VALUE argument holds a fault name: "clear flip-rate" removes one fault,
    // plain "clear" removes all.
    if (clear && !opts.value.empty()) setting = &FindFault(opts.value);
    if (setting && !clear && opts.value.empty()) throw Failure::Usage(std::string(setting->name) + " wants a value");
    if (!opts.seed.empty() && (!setting || clear || std::string(setting->key) != "flip_rate"))
        throw Failure::Usage("--seed goes with flip-rate");

    // The value is checked before the file is touched.
    nlohmann::json value;
    if (setting && !clear) {
        const std::string name = setting->name;
        if (name == "flip-rate") {
            char *end = nullptr;
            const double rate = std::strtod(opts.value.c_str(), &end);
            // The end pointer catches trailing text such as "0.5x". Empty text needs its own test
            // because it also stops at a zero byte, and isfinite is needed because NaN would pass
            // both range comparisons.
            if (opts.value.empty() || *end != '\0' || !std::isfinite(rate) || rate < 0 || rate > 1)
                throw Failure::Usage("flip-rate: '" + opts.value + "' is not a number from 0 to 1");
            value = rate;
        } else if (name == "bits-per-pulse") {
            value = ParseNumber(opts.value, 0, 8, name);
        } else if (name == "power-lost-after") {
            value = ParseNumber(opts.value, 0, 0x7FFFFFFF, name);
        } else {
            value = CountOrAlways(opts.value, name);
        }
    }

    std::string path = BusPath(ctx);
    // Showing only reads, so it does not wait for the lock.
    std::unique_ptr<EditLock> lock = show ? nullptr : std::make_unique<EditLock>(path);
    skeinsim::BusFileData data = Load(path, false);
    // A reference into data, valid because the device list does not change size below.
    skeinsim::DeviceRecord &device = *FindDevice(data, rom, path);
    // Clearing a named fault is checked against the device as well; showing and clearing
    // everything skip this.
    if (setting && !setting->memory_types.empty()) {
        // The first byte of the registration number is the family, which gives the memory type to
        // compare.
        const int type = skeinsim::FamilyInfoFor(device.rom[0]).memory_type;
        bool applies = false;
        for (int t : setting->memory_types) applies = applies || t == type;
        if (!applies) throw Failure(kExitFailed, RomHex(rom) + ": " + setting->name + ": the device has " + setting->what);
    }
    // Indexing by key needs an object, so anything else is replaced first.
    if (!device.extra.is_object()) device.extra = nlohmann::json::object();
    // Creates the entry when the device has none, even when showing. That does no harm there,
    // because the empty object is removed below and nothing is saved.
    nlohmann::json &faults = device.extra["faults"];
    if (!faults.is_object()) faults = nlohmann::json::object();
    if (clear) {
        if (setting) {
            faults.erase(setting->key);
            // The seed has no meaning without a flip rate, so it goes too.
            if (std::string(setting->key) == "flip_rate") faults.erase("flip_seed");
        } else {
            faults = nlohmann::json::object();
        }
    } else if (setting) {
        // The models' defaults (no flips, every presence, every copy, all bits) are left out.
        const bool off = !setting->off.is_null() && value.is_number() && value.get<double>() == setting->off.get<double>();
        // A bits-per-pulse of 8 or a lose-presence of 0 removes the key. A power-lost-after of 0
        // is stored, since that fault has no value that means off, and "always" is stored because
        // it is not a number.
        if (off)
            faults.erase(setting->key);
        else
            faults[setting->key] = value;
        // Setting a new rate without --seed keeps the seed already stored.
        if (!opts.seed.empty()) faults["flip_seed"] = ParseNumber(opts.seed, 0, 0x7FFFFFFF, "--seed");
        // Comes after the seed is stored, so that "flip-rate 0 --seed 7" leaves no seed behind.
        if (off && std::string(setting->key) == "flip_rate") faults.erase("flip_seed");
    }
    // Copied before the erase below, which would leave the faults reference pointing at a removed
    // value.
    const nlohmann::json shown = faults;
    if (faults.empty()) device.extra.erase("faults");
    if (!show) Save(path, data);

    out.result()["bus_file"] = path;
    out.result()["rom"] = RomHex(rom);
    out.result()["faults"] = Json::parse(shown.dump());
    const std::string text = FaultsText(shown);
    out.Text(RomHex(rom) + (text.empty() ? ": no faults" : ": " + text));
}

void RunTime(const Context &ctx, Output &out, bool real, bool fast) {
    std::string path = BusPath(ctx);
    // Only a change takes the lock; with neither flag the command just reports the setting.
    std::unique_ptr<EditLock> lock = real || fast ? std::make_unique<EditLock>(path) : nullptr;
    skeinsim::BusFileData data = Load(path, false);
    if (real)
        data.extra[skeinsim::kRealTimeKey] = true;
    else if (fast)
        data.extra.erase(skeinsim::kRealTimeKey);
    if (real || fast) Save(path, data);
    // Read from the data after the edit, so the report matches what was saved.
    const bool on = skeinsim::RealTime(data);
    out.result()["bus_file"] = path;
    out.result()["real_time"] = on;
    out.Text(on ? "bus time: real (every operation takes its modelled bus time)"
                : "bus time: fast (operations do not wait for their bus time)");
}

}  // namespace

void AddSimCommands(CLI::App &app, Context &ctx) {
    CLI::App *sim = app.add_subcommand("sim", "Create and change simulated buses (also while a session has one open)");
    sim->require_subcommand(1);

    // The options are shared pointers because parsing and the stored closures use them after this
    // function has returned; each lambda holds its own reference.
    auto force = std::make_shared<bool>(false);
    CLI::App *create = sim->add_subcommand("create", "Make an empty bus file");
    create->add_flag("--force", *force, "Replace an existing bus file");
    // Parsing only stores the work; the options are read when ctx.run is called. ctx is captured
    // by reference, so it has to outlive the stored closure.
    create->callback([&ctx, force] { ctx.run = [&ctx, force](Output &out) { RunCreate(ctx, out, *force); }; });

    auto add_opts = std::make_shared<AddOptions>();
    CLI::App *add = sim->add_subcommand("add", "Add devices of a family with valid registration numbers");
    add->add_option("FAMILY", add_opts->family,
                    "Family code, two hex digits (a family the simulator has no model of gets a registration number only)")->required();
    add->add_option("--count", add_opts->count, "How many devices (default 1)")->type_name("N");
    add->add_flag("--alarm", add_opts->alarm, "The devices start in an alarm state");
    add->add_option("--serial", add_opts->serial, "Serial number, 12 hex digits (counts up with --count)")->type_name("HEX");
    add->add_option("--seed", add_opts->seed, "Seed of the random serial numbers")->type_name("N");
    add->callback([&ctx, add_opts] { ctx.run = [&ctx, add_opts](Output &out) { RunAdd(ctx, out, *add_opts); }; });

    auto remove_rom = std::make_shared<std::string>();
    CLI::App *remove = sim->add_subcommand("remove", "Remove a device");
    remove->add_option("ROM", *remove_rom, "Registration number, 16 hex digits")->required();
    remove->callback([&ctx, remove_rom] {
        ctx.run = [&ctx, remove_rom](Output &out) { RunRemove(ctx, out, *remove_rom); };
    });

    CLI::App *list = sim->add_subcommand("list", "List the devices of the bus file");
    list->callback([&ctx] { ctx.run = [&ctx](Output &out) { RunList(ctx, out); }; });

    auto alarm_rom = std::make_shared<std::string>();
    auto alarm_state = std::make_shared<std::string>();
    CLI::App *alarm = sim->add_subcommand("alarm", "Set or clear a device's alarm state");
    alarm->add_option("ROM", *alarm_rom, "Registration number, 16 hex digits")->required();
    alarm->add_option("STATE", *alarm_state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    alarm->callback([&ctx, alarm_rom, alarm_state] {
        ctx.run = [&ctx, alarm_rom, alarm_state](Output &out) { RunAlarm(ctx, out, *alarm_rom, *alarm_state); };
    });

    auto fault_opts = std::make_shared<FaultOptions>();
    CLI::App *fault = sim->add_subcommand("fault", "Show, set or clear a device's injected faults");
    fault->add_option("ROM", fault_opts->rom, "Registration number, 16 hex digits")->required();
    // Not required, unlike ROM: leaving it out selects the showing mode of RunFault.
    fault->add_option("FAULT", fault_opts->fault,
                      "flip-rate R (0-1), lose-presence N|always, copy-fails N|always, bits-per-pulse K (0-8), "
                      "power-lost-after N, or clear [FAULT]; none: show them");
    fault->add_option("VALUE", fault_opts->value, "The fault's value (clear: the fault to clear, else all)");
    fault->add_option("--seed", fault_opts->seed, "With flip-rate: seed of the repeatable flips")->type_name("N");
    fault->callback([&ctx, fault_opts] { ctx.run = [&ctx, fault_opts](Output &out) { RunFault(ctx, out, *fault_opts); }; });

    auto real = std::make_shared<bool>(false);
    auto fast = std::make_shared<bool>(false);
    CLI::App *time = sim->add_subcommand("time", "Show or set whether operations take their modelled bus time");
    // The returned option is kept so that --fast can exclude it, which means RunTime is not asked
    // for both at once.
    CLI::Option *real_flag = time->add_flag("--real", *real, "Every operation waits out its bus time (try progress lines, Ctrl-C)");
    time->add_flag("--fast", *fast, "Operations do not wait (the default)")->excludes(real_flag);
    time->callback([&ctx, real, fast] { ctx.run = [&ctx, real, fast](Output &out) { RunTime(ctx, out, *real, *fast); }; });
}

}  // namespace zumf_tool
