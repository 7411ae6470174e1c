// `sim`: create and change simulated buses (bus<N>.json in the simulator's folder), offline.
#include <filesystem>
#include <memory>

#include "bus_file.h"
#include "common.h"
#include "portability.h"
#include "session.h"

namespace zumf_tool {

namespace {

constexpr int kMaxAddCount = 1000;
constexpr uint64_t kSerialMask = 0xFFFFFFFFFFFFull;  // 48-bit serial number
constexpr int kSerialBytes = 6;
// Random serials are drawn until one is free; a bus this full is not a real case.
constexpr int kMaxDraws = 100000;

// The bus file of the --port number, or of the registry's default port number (0 without one).
std::string BusPath(const Context &ctx) {
    int number = 0;
    if (!ctx.port.empty()) {
        number = ResolvePort(ctx.port).number;
    } else {
        int16_t n = 0, t = 0;
        if (QXReadDefaultPort(&n, &t) == 1) number = n;
    }
    return skeinsim::BusFilePath(number);
}

bool Exists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

skeinsim::BusFileData Load(const std::string &path, bool missing_is_empty) {
    skeinsim::BusFileData data;
    if (!Exists(path)) {
        if (missing_is_empty) return data;
        throw Failure(kExitFailed, path + ": no such bus file (make one with `zumf sim create`)");
    }
    std::string error;
    if (!skeinsim::LoadBusFile(path, &data, &error)) throw BusFileFailure(error);
    return data;
}

void Save(const std::string &path, const skeinsim::BusFileData &data) {
    std::string error;
    if (!skeinsim::SaveBusFile(path, data, &error)) throw Failure::File(error.empty() ? path + ": cannot save" : error);
}

// A bus file is changed only while no session holds its port: the simulator saves its own view
// of the devices at every change, which would undo an edit made while its session is open.
class PortLock {
  public:
    explicit PortLock(const std::string &bus_path) {
        const std::filesystem::path bus(bus_path);
        std::error_code ec;
        std::filesystem::create_directories(bus.parent_path(), ec);
        const std::string lock_path = (bus.parent_path() / (bus.stem().string() + ".lock")).string();
        fd_ = skeinsim::os::OpenLockFile(lock_path);
        if (fd_ < 0) throw Failure::File(lock_path + ": cannot open the port's lock file");
        if (!skeinsim::os::TryLock(fd_)) {
            skeinsim::os::CloseFile(fd_);
            throw Failure(kExitFailed, bus_path + ": port busy: a session has it open; end it first");
        }
    }
    ~PortLock() {
        skeinsim::os::Unlock(fd_);
        skeinsim::os::CloseFile(fd_);
    }
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;

  private:
    int fd_ = -1;
};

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

std::vector<skeinsim::DeviceRecord>::iterator FindDevice(skeinsim::BusFileData &data, const RomCode &rom,
                                                         const std::string &path) {
    for (auto it = data.devices.begin(); it != data.devices.end(); ++it)
        if (FromBytes(it->rom) == rom) return it;
    throw Failure(kExitFailed, path + ": no device " + RomHex(rom));
}

// Registration number: family, the serial's six bytes as they are written (most significant
// first), CRC8.
RomCode MakeRom(uint8_t family, uint64_t serial) {
    RomCode rom{};
    rom[0] = family;
    for (int i = 0; i < kSerialBytes; ++i) rom[1 + i] = static_cast<uint8_t>(serial >> (8 * (kSerialBytes - 1 - i)));
    rom[7] = RomCrc(rom);
    return rom;
}

uint64_t SplitMix64(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void RunCreate(const Context &ctx, Output &out, bool force) {
    std::string path = BusPath(ctx);
    const PortLock lock(path);
    if (Exists(path) && !force) throw Failure(kExitFailed, path + ": exists already (--force replaces it)");
    Save(path, skeinsim::BusFileData{});
    out.result()["bus_file"] = path;
    out.result()["devices"] = 0;
    out.Text("created empty bus " + path);
}

struct AddOptions {
    std::string family;
    int count = 1;
    bool alarm = false;
    std::string serial;
    std::string seed;
};

void RunAdd(const Context &ctx, Output &out, const AddOptions &opts) {
    uint8_t family = ParseFamily(opts.family);
    if (opts.count < 1 || opts.count > kMaxAddCount)
        throw Failure::Usage("--count: " + std::to_string(opts.count) + " is outside 1-" + std::to_string(kMaxAddCount));
    std::string path = BusPath(ctx);
    const PortLock lock(path);
    skeinsim::BusFileData data = Load(path, true);

    auto on_bus = [&data](const RomCode &rom) {
        for (const auto &d : data.devices)
            if (FromBytes(d.rom) == rom) return true;
        return false;
    };
    // Without --serial the serials come from a generator seeded with --seed, or else with a
    // counter of the family and the devices already on the bus, so repeated runs differ.
    uint64_t state = 0;
    if (!opts.seed.empty())
        state = static_cast<uint64_t>(ParseNumber(opts.seed, 0, 0x7FFFFFFF, "--seed"));
    else
        state = (static_cast<uint64_t>(family) << 32) | data.devices.size();
    uint64_t first_serial = 0;
    if (!opts.serial.empty()) {
        std::vector<uint8_t> bytes = ParseHexBytes(opts.serial, "--serial");
        if (bytes.size() != kSerialBytes) throw Failure::Usage("--serial: wants 12 hex digits (6 bytes)");
        for (uint8_t b : bytes) first_serial = (first_serial << 8) | b;
    }

    Json added = Json::array();
    for (int i = 0; i < opts.count; ++i) {
        RomCode rom{};
        if (!opts.serial.empty()) {
            rom = MakeRom(family, (first_serial + static_cast<uint64_t>(i)) & kSerialMask);
            if (on_bus(rom)) throw Failure(kExitFailed, path + ": " + RomHex(rom) + " is on the bus already");
        } else {
            int draws = 0;
            do {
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
    const PortLock lock(path);
    skeinsim::BusFileData data = Load(path, false);
    data.devices.erase(FindDevice(data, rom, path));
    Save(path, data);
    out.result()["bus_file"] = path;
    out.result()["removed"] = RomHex(rom);
    out.result()["devices"] = data.devices.size();
    out.Text("removed " + RomHex(rom));
}

void RunList(const Context &ctx, Output &out) {
    std::string path = BusPath(ctx);
    skeinsim::BusFileData data = Load(path, false);
    out.result()["bus_file"] = path;
    Json devices = Json::array();
    for (const auto &d : data.devices) {
        RomCode rom = FromBytes(d.rom);
        Json device = {{"rom", RomHex(rom)}, {"alarm", d.alarm}};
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
        devices.push_back(device);
        out.Text(line);
    }
    out.result()["devices"] = devices;
    if (data.devices.empty()) out.Text("no devices on " + path);
}

void RunAlarm(const Context &ctx, Output &out, const std::string &rom_text, const std::string &state) {
    RomCode rom = ParseRom(rom_text, false);
    std::string path = BusPath(ctx);
    const PortLock lock(path);
    skeinsim::BusFileData data = Load(path, false);
    FindDevice(data, rom, path)->alarm = state == "on";
    Save(path, data);
    out.result()["bus_file"] = path;
    out.result()["rom"] = RomHex(rom);
    out.result()["alarm"] = state == "on";
    out.Text(RomHex(rom) + " alarm " + state);
}

}  // namespace

void AddSimCommands(CLI::App &app, Context &ctx) {
    CLI::App *sim = app.add_subcommand("sim", "Create and change simulated buses (no session needed)");
    sim->require_subcommand(1);

    auto force = std::make_shared<bool>(false);
    CLI::App *create = sim->add_subcommand("create", "Make an empty bus file");
    create->add_flag("--force", *force, "Replace an existing bus file");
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
}

}  // namespace zumf_tool
