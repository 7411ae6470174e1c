// SPDX-License-Identifier: MIT
#include "callgrind_totals.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace zumf_bench {

namespace {

// Sums the instructions in callgrind dump files into library, simulator and other, by the object
// that ran them. ReadCallgrindDumps walks a folder and hands each dump to ReadDump, which goes
// line by line and remembers the current object, the number of position columns and whether a
// call's cost comes next. Dumps without a client-request label are left out.
constexpr char kLabelLine[] = "desc: Trigger: Client Request: ";

// Resolves callgrind's name compression: "(id) name" defines, "(id)" refers.
std::string ObjectName(const std::string &spec, std::map<std::string, std::string> *names) {
    if (spec.empty() || spec[0] != '(') return spec;
    const size_t close = spec.find(')');
    if (close == std::string::npos) return spec;
    const std::string id = spec.substr(0, close + 1);
    // The +2 skips the bracket and the space: "(3) /lib/libc.so" stores "/lib/libc.so" under
    // "(3)".
    if (close + 1 < spec.size()) (*names)[id] = spec.substr(close + 2);
    return (*names)[id];
}

bool IsCostLine(const std::string &line) {
    return !line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '+' || line[0] == '-' || line[0] == '*');
}

// Self cost (the first event, Ir) of each object in one dump; call lines carry inclusive cost
// and are skipped.
bool ReadDump(const std::string &path, std::string *label, InstructionTotals *totals) {
    std::ifstream in(path);
    if (!in) return false;
    std::map<std::string, std::string> names;
    std::string object, line;
    // Number of leading columns before the costs; "positions: instr line" makes it 2.
    size_t positions = 1;
    bool call_cost_next = false;
    while (std::getline(in, line)) {
        if (line.rfind(kLabelLine, 0) == 0) {
            *label = line.substr(sizeof kLabelLine - 1);
        } else if (line.rfind("positions:", 0) == 0) {
            std::istringstream words(line.substr(10));
            std::string w;
            positions = 0;
            while (words >> w) ++positions;
        } else if (line.rfind("ob=", 0) == 0) {
            object = ObjectName(line.substr(3), &names);
        } else if (line.rfind("cob=", 0) == 0) {
            // The result is not needed, but a name may be defined here and later used by its id in
            // an ob= line.
            ObjectName(line.substr(4), &names);
        } else if (line.rfind("calls=", 0) == 0) {
            call_cost_next = true;
        } else if (IsCostLine(line)) {
            // This line repeats cost already listed under the called object, so adding it would
            // count those instructions twice.
            if (call_cost_next) {
                call_cost_next = false;
                continue;
            }
            std::istringstream words(line);
            std::string w;
            for (size_t i = 0; i < positions && words >> w; ++i) {
            }
            int64_t cost = 0;
            if (!(words >> cost)) continue;
            if (object.find("libzumf32") != std::string::npos)
                totals->library += cost;
            else if (object.find("libskeinsim") != std::string::npos)
                totals->simulator += cost;
            else
                totals->other += cost;
        }
    }
    return !label->empty();
}

}  // namespace

std::map<std::string, InstructionTotals> ReadCallgrindDumps(const std::string &folder) {
    std::map<std::string, InstructionTotals> out;
    // With the error code, a folder that cannot be opened gives an empty map and no exception.
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("callgrind.out", 0) != 0) continue;
        std::string label;
        InstructionTotals totals;
        // If two dumps carry the same label, the one visited later replaces the first.
        if (ReadDump(entry.path().string(), &label, &totals)) out[label] = totals;
    }
    return out;
}

}  // namespace zumf_bench
