// SPDX-License-Identifier: MIT
// Fuzz target: the simulator's bus file reader on arbitrary text. A text that loads is saved and
// loaded again; the second load must give the same devices and keys as the first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bus_file.h"
#include "fuzz_support.h"

namespace {

// Takes one input through load, save and load again, and aborts at the first property that does
// not hold. The reader gets its text from a file, so each run overwrites input.json in the scratch
// folder. The two comparison functions decide whether the loads agree, field by field and with
// devices in order.
bool SameDevice(const skeinsim::DeviceRecord &a, const skeinsim::DeviceRecord &b) {
    return a.rom == b.rom && a.has_memory == b.has_memory && a.memory == b.memory && a.has_status == b.has_status &&
           a.status == b.status && a.alarm == b.alarm && a.extra == b.extra;
}

bool SameFile(const skeinsim::BusFileData &a, const skeinsim::BusFileData &b) {
    // The counts must match before the loop, which indexes b with positions from a.
    if (a.devices.size() != b.devices.size() || a.extra != b.extra) return false;
    for (size_t i = 0; i < a.devices.size(); ++i)
        if (!SameDevice(a.devices[i], b.devices[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string input_path = zumf_fuzz::ScratchDir() + "/input.json";
    static const std::string saved_path = zumf_fuzz::ScratchDir() + "/saved.json";
    zumf_fuzz::WriteWholeFile(input_path, data, size);

    skeinsim::BusFileData first;
    std::string error;
    if (!skeinsim::LoadBusFile(input_path, &first, &error)) {
        // Rejecting the text is a normal outcome, but the reader has to say why.
        if (error.empty()) zumf_fuzz::Fail("a failed load gave no message");
        return 0;
    }
    for (const skeinsim::DeviceRecord &d : first.devices)
        if (!skeinsim::RomValid(d.rom)) zumf_fuzz::Fail("a loaded device has an invalid RomCode");

    // Here first holds only what the reader accepted, so a failed save counts as a finding, not as
    // bad input.
    if (!skeinsim::SaveBusFile(saved_path, first, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        zumf_fuzz::Fail("a loaded bus file could not be saved");
    }
    skeinsim::BusFileData second;
    if (!skeinsim::LoadBusFile(saved_path, &second, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        zumf_fuzz::Fail("a saved bus file does not load");
    }
    if (!SameFile(first, second)) zumf_fuzz::Fail("saving and loading again changed the bus file");
    return 0;
}
