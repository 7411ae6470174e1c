// SPDX-License-Identifier: MIT
// zumf_bench: bus time against its lower bound, and host cost, of the library's workloads on the
// simulated bus, on both simulator builds.
//
//   zumf_bench [--report FILE] [--commit TEXT] [--callgrind-dir DIR] [--only TEXT] [--skip TEXT]
//              [--driver fallback|native]
//   zumf_bench --check        the cheap regression check run by CTest (exit 1 on a missed bound)
//   zumf_bench --callgrind    under valgrind --tool=callgrind: one counted operation per workload
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_bus.h"
#include "callgrind_totals.h"
#include "workloads.h"
#include "zumf32.h"

namespace {

using namespace zumf_bench;
using nlohmann::ordered_json;

// Runs the workloads on the chosen simulator builds, holds the results against fixed limits and
// prints them, with a JSON report on request. One Runner collects the results of all drivers;
// after the runs, Evaluate turns them into checks, and PrintTable and Report show both. Results
// count as evidence only when ok is set, so a failed workload misses its own check and stays out
// of the others. A check run fails on a missed check, while a full run fails on a failed workload
// or an unwritable report. A callgrind run ends before any evaluation.
constexpr double kSearchBound = 1.00;
constexpr double kReadBound = 1.15;
constexpr int kReadBoundMinPages = 4;
constexpr double kHostShareBound = 0.01;
constexpr double kSimulatorSpeedBound = 100.0;
// A packet holds at most 29 bytes and the last names the next page, which leaves 28 for the file.
constexpr int kFileBytesPerPage = 28;
constexpr double kOverdriveReadBound = 1.10;
constexpr double kSearchSpeedBound = 300.0;     // bus time over host time, every search of 10 and more
constexpr int kSearchCurveFrom = 10;
constexpr double kSearchPerDeviceSpread = 2.0;  // host time per device found, largest over smallest
// EPROM programming with the read that refuses a value a byte cannot take: one byte, a 32-byte
// block (each against its bound without that read), and the 2 KiB program job against the bus
// time it took before programming read anything first.
constexpr double kProgramByteBound = 2.0;
constexpr double kProgramBlockBound = 1.15;
constexpr uint64_t kJobBeforeCheckNs = 8430000000ull;

// Bit slots (8 per byte, and single bits) and resets: the events of the bus.
int64_t Slots(const Traffic &t) {
    // Widened before the multiplication, so a large byte count cannot overflow int. Ten bytes and
    // one reset give 81.
    return 8 * static_cast<int64_t>(t.bytes_normal + t.bytes_overdrive) + t.bits_normal + t.bits_overdrive +
           t.resets_normal + t.resets_overdrive;
}

struct Options {
    RunOptions run;
    bool check = false;
    std::string report;
    std::string commit = "unknown";
    std::string callgrind_dir;
    // The --driver option replaces this list by a single build.
    std::vector<Driver> drivers = {Driver::Fallback, Driver::Native};
};

// Value behind the first colon of the first line that starts with key, without leading blanks:
// "MemTotal:   100 kB" gives "100 kB". A line without a colon is returned whole; a missing file or
// key gives an empty string, so the report still gets its field.
std::string FirstLine(const std::string &path, const std::string &key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) {
            const size_t colon = line.find(':');
            std::string v = colon == std::string::npos ? line : line.substr(colon + 1);
            while (!v.empty() && (v[0] == ' ' || v[0] == '\t')) v.erase(0, 1);
            return v;
        }
    return "";
}

ordered_json Machine() {
    ordered_json m;
    utsname u{};
    uname(&u);
    m["cpu"] = FirstLine("/proc/cpuinfo", "model name");
    m["cores"] = std::thread::hardware_concurrency();
    m["memory"] = FirstLine("/proc/meminfo", "MemTotal");
    m["kernel"] = std::string(u.sysname) + " " + u.release + " " + u.machine;
    double load[3] = {0, 0, 0};
    // The field is left out unless all three averages are available.
    if (getloadavg(load, 3) == 3) m["load_average_at_start"] = {load[0], load[1], load[2]};
    m["compiler"] = std::string("g++ ") + __VERSION__;
    char version[ZUMF_VERSION_TEXT_SIZE + 8] = {};
    Get_Version(version);
    m["library_version"] = version;
    return m;
}

std::string Utc() {
    const std::time_t now = std::time(nullptr);
    char text[32];
    // gmtime, not localtime, because the text ends in Z. It takes 20 characters and a terminator,
    // well inside the buffer.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    return text;
}

// Rounds up: 28 bytes take 1 page, 29 take 2, and 85 is the smallest size with 4 pages, where the
// cold-read check begins. An empty file counts as one page.
int Pages(int bytes) { return bytes <= 0 ? 1 : (bytes + kFileBytesPerPage - 1) / kFileBytesPerPage; }

bool Warm(const Result &r) { return r.cache == "warm"; }
// Counts events rather than time, so an event with zero duration would still show. All terms are
// counts that start at zero and grow, so the sum is zero just when each of them is.
bool NothingOnWire(const Traffic &t) {
    return t.resets_normal + t.resets_overdrive + t.bytes_normal + t.bytes_overdrive + t.bits_normal + t.bits_overdrive + t.pulses == 0;
}

// Uses the field names of Measured where the two have a common count, so bound and measurement can
// be compared field by field in the report. Times go from nanoseconds to microseconds.
ordered_json Cost(const WireCost &c) {
    return {{"resets_standard", c.resets_normal}, {"resets_overdrive", c.resets_overdrive},
            {"bytes_standard", c.bytes_normal}, {"bytes_overdrive", c.bytes_overdrive},
            {"bit_slots_standard", c.slots_normal}, {"pulses", c.pulses}, {"bus_us", c.Ns() / 1000.0}};
}

ordered_json ByCommand(const Traffic &t) {
    // Starts as an object, so a workload without traffic gives {} and not null.
    ordered_json j = ordered_json::object();
    for (const auto &kv : t.by_command) j[kv.first] = {{"transfers", kv.second.transfers}, {"bus_us", kv.second.bus_ns / 1000.0}};
    return j;
}

ordered_json Measured(const Traffic &t) {
    return {{"resets_standard", t.resets_normal}, {"resets_overdrive", t.resets_overdrive},
            {"bytes_standard", t.bytes_normal}, {"bytes_overdrive", t.bytes_overdrive},
            {"bit_slots_standard", t.bits_normal}, {"bit_slots_overdrive", t.bits_overdrive},
            {"pulses", t.pulses}, {"driver_calls", t.driver_calls}, {"bus_us", t.bus_ns / 1000.0},
            {"by_command", ByCommand(t)}};
}

// Rounds to the given number of decimals, halves away from zero: 1.23456 with 4 digits becomes
// 1.2346.
double Round(double v, int digits) {
    const double f = std::pow(10.0, digits);
    return std::round(v * f) / f;
}

// Passes until something is held against it. A check for which a filtered run has no results
// therefore reports a pass with no misses.
struct Check {
    Check(std::string n, std::string r) : name(std::move(n)), rule(std::move(r)) {}
    std::string name;
    std::string rule;
    bool pass = true;
    std::vector<std::string> misses;
};

void Miss(Check *c, const Result &r, const std::string &what) {
    c->pass = false;
    c->misses.push_back(r.name + " (" + DriverName(r.driver) + "): " + what);
}

// Goes through the results once. Limits on a single result are tested on the spot; the two checks
// that compare searches with one another gather a smallest and a largest value per driver, judged
// after the loop. Builds are kept apart, as their times may differ. The speedup argument is that
// of the whole run.
std::vector<Check> Evaluate(const std::vector<Result> &results, bool full, double speedup) {
    Check search{"search_bound", "search bus time <= 1.00 x its lower bound"};
    Check linear{"search_linear", "search bus time per device the same for every bus size"};
    Check read{"read_bound", "cold reads of files of 4 pages and more at standard speed <= 1.15 x the lower bound"};
    Check warm{"warm_no_traffic", "a warm read or listing (within 8 s) puts nothing on the wire"};
    Check host{"host_share", "host CPU time (library + simulator) < 1 % of the modelled bus time"};
    Check speed{"simulator_speed", "the whole benchmark runs >= 100 x faster than its modelled bus time"};
    Check done{"workloads_ran", "every workload completed with the expected result"};
    Check od_read{"overdrive_read_bound", "cold reads at automatic overdrive <= 1.10 x the overdrive lower bound"};
    Check search_speed{"search_speed", "every search of 10 devices and more runs >= 300 x faster than its bus time"};
    Check new_session{"new_session_reads_device",
                      "a read in a new session within 8 s of the same read reads the device again, as a cold read does"};
    Check search_host{"search_host_per_device",
                      "host CPU time per device found, searches of 10 to 10,000 devices: largest <= 2 x smallest"};
    Check program_byte{"program_byte_bound", "QXProgramByte of one byte <= 2.0 x its bound"};
    Check program_block{"program_block_bound", "QXProgramBlock of 32 bytes <= 1.15 x its bound"};
    Check job{"program_job_time", "the 2 KiB program job <= 8.43 s of bus time, its time before the refusal check"};
    std::map<Driver, double> per_device_min, per_device_max;
    std::map<Driver, std::pair<double, double>> host_per_device;  // min, max
    for (const Result &r : results) {
        if (!r.ok) {
            Miss(&done, r, r.error);
            // A failed workload has no figures to rely on, so it must not reach the limits below.
            continue;
        }
        if (r.group == "search") {
            if (r.Ratio() > kSearchBound) Miss(&search, r, "ratio " + std::to_string(r.Ratio()));
            // For a search the size is the number of devices, so this is the bus time of finding
            // one.
            const double per = static_cast<double>(r.traffic.bus_ns) / r.size;
            if (!per_device_min.count(r.driver) || per < per_device_min[r.driver]) per_device_min[r.driver] = per;
            if (!per_device_max.count(r.driver) || per > per_device_max[r.driver]) per_device_max[r.driver] = per;
        }
        if (r.group == "read" && r.speed == "standard" && r.cache == "cold" && Pages(r.size) >= kReadBoundMinPages &&
            r.Ratio() > kReadBound)
            Miss(&read, r, "ratio " + std::to_string(r.Ratio()));
        if (r.group == "read" && r.speed == "overdrive" && r.cache == "cold" && r.Ratio() > kOverdriveReadBound)
            Miss(&od_read, r, "ratio " + std::to_string(r.Ratio()));
        if (r.group == "search" && r.size >= kSearchCurveFrom && !r.host_ns.empty()) {
            // Small searches are left out, and so are results without host samples, which have no
            // median to judge.
            const double host = static_cast<double>(r.HostMedianNs());
            // Speed-up of this one search; inside this block it hides the parameter of the same
            // name. A median of 0 is taken as 1 ns to avoid dividing by zero.
            const double speedup = static_cast<double>(r.traffic.bus_ns) / (host > 0 ? host : 1);
            if (speedup < kSearchSpeedBound) Miss(&search_speed, r, "speed-up " + std::to_string(speedup));
            auto &mm = host_per_device[r.driver];
            const double per = host / r.size;
            // The map creates the pair as 0, 0, so a first value of 0 means that no search has
            // been seen for this driver.
            if (mm.first == 0 || per < mm.first) mm.first = per;
            if (per > mm.second) mm.second = per;
        }
        // Within the program group the size tells the two cases apart: 1 is the single byte, 32
        // the block. Other sizes have no limit here.
        if (r.group == "program" && r.size == 1 && r.Ratio() > kProgramByteBound)
            Miss(&program_byte, r, "ratio " + std::to_string(r.Ratio()));
        if (r.group == "program" && r.size == 32 && r.Ratio() > kProgramBlockBound)
            Miss(&program_block, r, "ratio " + std::to_string(r.Ratio()));
        // An absolute limit on bus time, not a ratio to the lower bound.
        if (r.group == "job" && r.traffic.bus_ns > kJobBeforeCheckNs)
            Miss(&job, r, "bus time " + std::to_string(r.traffic.bus_ns / 1000000) + " ms");
        if (Warm(r) && !NothingOnWire(r.traffic)) Miss(&warm, r, "traffic on the wire");
        if (r.cache == "new-session") {
            // Looks for the cold twin: same group, driver, size and speed. Bus time must match it
            // to the nanosecond, because a shorter time would mean that part of the data came from
            // the cache. A missing twin is a miss too, so a filter that drops the cold workload
            // makes this check fail.
            const auto cold = std::find_if(results.begin(), results.end(), [&r](const Result &c) {
                return c.ok && c.group == r.group && c.driver == r.driver && c.size == r.size && c.speed == r.speed &&
                       c.cache == "cold";
            });
            if (cold == results.end() || cold->traffic.bus_ns != r.traffic.bus_ns)
                Miss(&new_session, r, "bus time " + std::to_string(r.traffic.bus_ns / 1000) + " us, not the cold read's");
        }
        // Without bus time there is nothing to take a share of, as with a warm read.
        if (r.traffic.bus_ns > 0 && r.HostShare() >= kHostShareBound)
            Miss(&host, r, "host share " + std::to_string(100.0 * r.HostShare()) + " %");
    }
    // Compares the extremes per driver. The factor allows one part in a million for rounding in
    // the division: at the standard timings one device costs 960 + 560 + 64 x 3 x 70 = 14960 us,
    // so about 15 ns may differ.
    for (const auto &kv : per_device_min)
        if (per_device_max[kv.first] > kv.second * 1.000001) {
            linear.pass = false;
            linear.misses.push_back(std::string(DriverName(kv.first)) + ": per-device time varies");
        }
    // Filled by searches of 10 devices and more, so the fixed cost of a very small search does not
    // widen the spread.
    for (const auto &kv : host_per_device)
        if (kv.second.second > kSearchPerDeviceSpread * kv.second.first) {
            search_host.pass = false;
            search_host.misses.push_back(std::string(DriverName(kv.first)) + ": " + std::to_string(kv.second.first / 1000) +
                                         " to " + std::to_string(kv.second.second / 1000) + " us per device");
        }
    if (speedup < kSimulatorSpeedBound) {
        speed.pass = false;
        speed.misses.push_back("speed-up " + std::to_string(speedup));
    }
    // The short list holds no check on host time, so its outcome does not depend on how fast the
    // machine is. A new check must be added to the lists here, or its misses are lost.
    if (!full) return {search, read, od_read, warm, new_session, done};
    return {search,      linear,      read,         od_read,       warm, new_session, host, speed,
            search_speed, search_host, program_byte, program_block, job,  done};
}

// Builds the whole document from finished results and changes none of them. Entries in counts add
// the instruction fields; with an empty map those fields are absent. A null stands where a ratio
// or share has no denominator, so a reader can tell it from a real zero.
ordered_json Report(const Options &o, const std::vector<Result> &results, const std::vector<Check> &checks,
                    uint64_t bus_ns, uint64_t wall_ns, const std::map<std::string, InstructionTotals> &counts) {
    ordered_json doc;
    doc["benchmark"] = "zumf_bench";
    doc["date"] = Utc();
    doc["commit"] = o.commit;
    doc["machine"] = Machine();
    doc["bus_model_us"] = {{"reset_standard", 960}, {"byte_standard", 560}, {"bit_slot_standard", 70},
                           {"reset_overdrive", 100}, {"byte_overdrive", 80}, {"bit_slot_overdrive", 10},
                           {"program_pulse", 480}};
    ordered_json list = ordered_json::array();
    for (const Result &r : results) {
        ordered_json j;
        j["name"] = r.name;
        j["group"] = r.group;
        j["driver"] = DriverName(r.driver);
        j["size"] = r.size;
        j["unit"] = r.unit;
        j["speed"] = r.speed;
        j["cache"] = r.cache;
        j["ok"] = r.ok;
        if (!r.ok) j["error"] = r.error;
        j["iterations"] = r.iterations;
        j["bus_us"] = r.traffic.bus_ns / 1000.0;
        j["lower_bound_us"] = r.bound.Ns() / 1000.0;
        j["ratio"] = r.bound.Ns() > 0 ? ordered_json(Round(r.Ratio(), 4)) : ordered_json(nullptr);
        j["host_cpu_us_median"] = Round(r.HostMedianNs() / 1000.0, 1);
        uint64_t lo = 0, hi = 0;
        for (uint64_t v : r.host_ns) {
            // 0 means no sample yet, and without samples both ends stay 0.
            lo = lo == 0 || v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        j["host_cpu_us_min"] = Round(lo / 1000.0, 1);
        j["host_cpu_us_max"] = Round(hi / 1000.0, 1);
        j["host_share_percent"] = r.traffic.bus_ns > 0 ? ordered_json(Round(100.0 * r.HostShare(), 4)) : ordered_json(nullptr);
        // Dumps are found by workload name, a slash and driver name, so the label given to a dump
        // must have exactly this form.
        const auto it = counts.find(r.name + "/" + DriverName(r.driver));
        if (it != counts.end()) {
            j["instructions"] = {{"library", it->second.library}, {"simulator", it->second.simulator},
                                 {"other", it->second.other}};
            // Splits the host share by instruction counts, as if instructions took equal time:
            // with a share of 0.5 % and 30 of 100 instructions in the library, the estimate is
            // 0.15 %.
            const double total = static_cast<double>(it->second.library + it->second.simulator + it->second.other);
            if (total > 0 && r.traffic.bus_ns > 0)
                j["library_host_share_percent_estimate"] =
                    Round(100.0 * r.HostShare() * static_cast<double>(it->second.library) / total, 5);
        }
        // A workload without traffic has no slots to divide by, so it gets no figure per slot.
        if (it != counts.end() && Slots(r.traffic) > 0) {
            j["bus_slots"] = Slots(r.traffic);
            j["library_instructions_per_slot"] =
                Round(static_cast<double>(it->second.library) / static_cast<double>(Slots(r.traffic)), 2);
        }
        if (r.group == "search") {
            j["bus_us_per_device"] = Round(r.traffic.bus_ns / 1000.0 / r.size, 3);
            j["host_cpu_us_per_device"] = Round(r.HostMedianNs() / 1000.0 / r.size, 3);
            if (r.HostMedianNs() > 0)
                j["bus_over_host"] = Round(static_cast<double>(r.traffic.bus_ns) / static_cast<double>(r.HostMedianNs()), 1);
        }
        if (!r.wall_ns.empty()) {
            // Returns iterators, which may be read only because the list is known not to be empty.
            const auto wall = std::minmax_element(r.wall_ns.begin(), r.wall_ns.end());
            j["wall_ms_median"] = Round(r.WallMedianNs() / 1e6, 2);
            j["wall_ms_min"] = Round(*wall.first / 1e6, 2);
            j["wall_ms_max"] = Round(*wall.second / 1e6, 2);
        }
        j["measured"] = Measured(r.traffic);
        j["lower_bound"] = Cost(r.bound);
        j["lower_bound_parts"] = r.bound_parts;
        j["repeatable"] = r.repeatable;
        // The single bus time above speaks for all iterations only when they agree, so the
        // separate values are listed when they do not.
        if (!r.repeatable) {
            ordered_json each = ordered_json::array();
            for (uint64_t v : r.bus_ns) each.push_back(v / 1000.0);
            j["bus_us_each_iteration"] = each;
        }
        list.push_back(j);
    }
    doc["workloads"] = list;
    // Standard speed against automatic overdrive, the same workload and build.
    ordered_json speedups = ordered_json::array();
    // Pairs each successful standard-speed read, write or tool workload with its overdrive
    // counterpart on the same driver. Warm results are left out, since they have no bus time to
    // compare.
    for (const Result &n : results) {
        if (!n.ok || n.speed != "standard" || n.cache == "warm" || (n.group != "read" && n.group != "write" && n.group != "tool"))
            continue;
        std::string od_name = n.name;
        // The two names must differ in this word alone. A workload in these groups has to carry
        // "standard" in its name, as replace throws when the word is not found.
        od_name.replace(od_name.find("standard"), 8, "overdrive");
        for (const Result &f : results) {
            // The overdrive time is a divisor below, so a zero is passed over. A workload without
            // a counterpart adds no entry.
            if (!f.ok || f.name != od_name || f.driver != n.driver || f.traffic.bus_ns == 0) continue;
            ordered_json e = {{"workload", n.name.substr(0, n.name.find("/standard"))},
                              {"driver", DriverName(n.driver)},
                              {"bus_us_standard", n.traffic.bus_ns / 1000.0},
                              {"bus_us_overdrive", f.traffic.bus_ns / 1000.0},
                              {"bus_speedup", Round(static_cast<double>(n.traffic.bus_ns) / f.traffic.bus_ns, 3)}};
            if (!n.wall_ns.empty() && !f.wall_ns.empty()) {
                e["wall_ms_standard"] = Round(n.WallMedianNs() / 1e6, 2);
                e["wall_ms_overdrive"] = Round(f.WallMedianNs() / 1e6, 2);
            }
            speedups.push_back(e);
        }
    }
    doc["overdrive_speedups"] = speedups;
    doc["totals"] = {{"modelled_bus_s", Round(bus_ns / 1e9, 3)},
                     {"wall_s", Round(wall_ns / 1e9, 3)},
                     {"simulator_speedup", Round(static_cast<double>(bus_ns) / static_cast<double>(wall_ns), 1)}};
    // Measured operations only (no setup): modelled bus time against host CPU time per workload.
    ordered_json by = ordered_json::object();
    std::map<std::string, std::pair<double, double>> sums;
    for (const Result &r : results) {
        // Searches of 1000 devices and more get a line of their own, such as "search/1000". Their
        // times would otherwise swamp those of the small searches.
        auto &s = sums[r.group + (r.group == "search" && r.size >= 1000 ? "/" + std::to_string(r.size) : "")];
        // The traffic is that of one iteration, while the host samples hold one value per
        // iteration, so the bus time is multiplied to cover the same work.
        s.first += static_cast<double>(r.traffic.bus_ns) * r.iterations;
        for (uint64_t v : r.host_ns) s.second += static_cast<double>(v);
    }
    for (const auto &kv : sums)
        by[kv.first] = {{"modelled_bus_s", Round(kv.second.first / 1e9, 3)},
                        {"host_cpu_s", Round(kv.second.second / 1e9, 3)},
                        {"bus_over_host", kv.second.second > 0 ? Round(kv.second.first / kv.second.second, 1) : 0.0}};
    // Must come after totals is assigned above, as that assignment replaces the whole object.
    doc["totals"]["operations_by_group"] = by;
    ordered_json c = ordered_json::array();
    for (const Check &k : checks) c.push_back({{"name", k.name}, {"rule", k.rule}, {"pass", k.pass}, {"misses", k.misses}});
    doc["checks"] = c;
    return doc;
}

void PrintTable(const std::vector<Result> &results) {
    std::printf("%-30s %-8s %12s %12s %7s %12s %8s\n", "workload", "driver", "bus ms", "bound ms", "ratio", "host us", "host %");
    for (const Result &r : results) {
        if (!r.ok) {
            std::printf("%-30s %-8s FAILED: %s\n", r.name.c_str(), DriverName(r.driver), r.error.c_str());
            continue;
        }
        // These rows print the median wall time in the host column and mark it with "wall", so the
        // two kinds of time are not mistaken for each other.
        if (!r.wall_ns.empty()) {  // the tool's own processes: wall time, no CPU time of this process
            std::printf("%-30s %-8s %12.3f %12.3f %7.4f %12.1f %8s\n", r.name.c_str(), DriverName(r.driver),
                        r.traffic.bus_ns / 1e6, r.bound.Ns() / 1e6, r.Ratio(), r.WallMedianNs() / 1e3, "wall");
            continue;
        }
        // A negative share means there is none and prints as a dash. Otherwise the text is cut to
        // six characters: 0.123 % shows as 0.1230.
        const double share = r.HostShare();
        std::printf("%-30s %-8s %12.3f %12.3f %7.4f %12.1f %8s\n", r.name.c_str(), DriverName(r.driver),
                    r.traffic.bus_ns / 1e6, r.bound.Ns() / 1e6, r.bound.Ns() ? r.Ratio() : 0.0, r.HostMedianNs() / 1e3,
                    share < 0 ? "-" : std::to_string(Round(100.0 * share, 3)).substr(0, 6).c_str());
    }
}

// Returns false for an unknown option, a missing value or a bad driver name, and main then prints
// the usage. An option given twice keeps its last value.
bool Parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures i by reference, so taking a value also moves the loop past it; otherwise the
        // value would be read as the next option.
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        if (a == "--check") {
            // Two settings belong together: check selects the workloads, the short list and the
            // exit code in this file, and quick passes the choice on to the Runner.
            o->check = true;
            o->run.quick = true;
        } else if (a == "--callgrind") {
            o->run.callgrind = true;
        } else if (a == "--report") {
            if (!value(&o->report)) return false;
        } else if (a == "--commit") {
            if (!value(&o->commit)) return false;
        } else if (a == "--only") {
            if (!value(&o->run.only)) return false;
        } else if (a == "--skip") {
            if (!value(&o->run.skip)) return false;
        } else if (a == "--driver") {
            std::string d;
            // The name is tested here because the next line takes anything but "native" as
            // fallback.
            if (!value(&d) || (d != "fallback" && d != "native")) return false;
            o->drivers = {d == "native" ? Driver::Native : Driver::Fallback};
        } else if (a == "--callgrind-dir") {
            if (!value(&o->callgrind_dir)) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!Parse(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: zumf_bench [--report FILE] [--commit TEXT] [--callgrind-dir DIR] [--only TEXT] [--skip TEXT]\n"
                     "                  [--driver fallback|native]\n"
                     "       zumf_bench --check | --callgrind [--only TEXT] [--skip TEXT] [--driver fallback|native]\n");
        // Distinct from 1, which stands for a failed run, so a script can tell a wrong call from a
        // bad result.
        return 2;
    }
    SetUpEnvironment();
    Runner runner(o.run);
    // The clock starts after the folder is made and stops before it is removed. It does include
    // the setup of the workloads, so the overall speed-up is lower than the measured operations
    // alone would give.
    const auto start = std::chrono::steady_clock::now();
    for (Driver d : o.drivers) {
        if (o.check)
            RunCheck(runner, d);
        else
            RunAll(runner, d);
    }
    const uint64_t wall_ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    CleanUpEnvironment();
    // Under callgrind the instruction dumps are the product. A run given --callgrind-dir reads
    // them and puts the counts into its report.
    if (o.run.callgrind) return 0;

    uint64_t bus_ns = 0;
    // Weighted by iterations, to stand against a wall time that covers all of them.
    for (const Result &r : runner.results) bus_ns += r.traffic.bus_ns * static_cast<uint64_t>(r.iterations);
    const double speedup = static_cast<double>(bus_ns) / static_cast<double>(wall_ns ? wall_ns : 1);
    const std::vector<Check> checks = Evaluate(runner.results, !o.check, speedup);
    std::map<std::string, InstructionTotals> counts;
    if (!o.callgrind_dir.empty()) counts = ReadCallgrindDumps(o.callgrind_dir);

    PrintTable(runner.results);
    std::printf("modelled bus time %.3f s, wall time %.3f s, simulator %.1f x faster than the bus\n", bus_ns / 1e9,
                wall_ns / 1e9, speedup);
    int passed = 0, failed = 0;
    for (const Check &c : checks) {
        std::printf("%s %s: %s\n", c.pass ? "PASS" : "MISS", c.name.c_str(), c.rule.c_str());
        for (const std::string &m : c.misses) std::printf("    %s\n", m.c_str());
        (c.pass ? passed : failed) += 1;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    // Written before the exit code is decided, so a run with failures still leaves its report. The
    // stream is tested after the output, and a failed write ends the program with 1 even when the
    // checks passed.
    if (!o.report.empty()) {
        std::ofstream out(o.report);
        out << Report(o, runner.results, checks, bus_ns, wall_ns, counts).dump(2) << "\n";
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", o.report.c_str());
            return 1;
        }
    }
    // A missed check fails this mode. A full run goes on below, where misses are printed and
    // reported but do not change the exit code.
    if (o.check) return failed == 0 ? 0 : 1;
    for (const Result &r : runner.results)
        if (!r.ok) return 1;
    return 0;
}
