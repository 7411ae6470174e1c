// SPDX-License-Identifier: MIT
// Fuzz target: the simulator's bus file reader, saver and merge on arbitrary text. A text that
// loads is saved (once whole, then twice as a session saves, reusing its temporary file) and
// loaded again; each load must give the same devices and keys as the first.
//
// Input: one bus file text; or three separated by a zero byte: the version a session loaded
// (base), the session's (ours) and the one the file holds now (theirs). Each device of theirs that
// base and ours also hold gets the session's changes merged in; the merged file then goes through
// the same save and load, and the merge must keep what only one side changed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus_file.h"
#include "fuzz_support.h"

namespace {

using skeinsim::BusFileData;
using skeinsim::DeviceRecord;

bool SameFile(const BusFileData &a, const BusFileData &b) {
    if (a.devices.size() != b.devices.size() || a.extra != b.extra) return false;
    for (size_t i = 0; i < a.devices.size(); ++i)
        if (!skeinsim::SameDeviceState(a.devices[i], b.devices[i])) return false;
    return true;
}

// Loads text through a file; false (with a message) when it is no bus file.
bool LoadText(const std::string &path, const uint8_t *data, size_t size, BusFileData *out) {
    zumf_fuzz::WriteWholeFile(path, data, size);
    std::string error;
    if (skeinsim::LoadBusFile(path, out, &error)) {
        for (const DeviceRecord &d : out->devices)
            if (!skeinsim::RomValid(d.rom)) zumf_fuzz::Fail("a loaded device has an invalid RomCode");
        return true;
    }
    if (error.empty()) zumf_fuzz::Fail("a failed load gave no message");
    return false;
}

void ExpectLoads(const std::string &path, const BusFileData &expected, const char *after) {
    BusFileData again;
    std::string error;
    if (!skeinsim::LoadBusFile(path, &again, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        zumf_fuzz::Fail(after);
    }
    if (!SameFile(expected, again)) zumf_fuzz::Fail("saving and loading again changed the bus file");
}

// The whole save, then the session's saves (entry texts, the temporary file kept and reused).
void SaveAndReload(const BusFileData &data) {
    static const std::string saved_path = zumf_fuzz::ScratchDir() + "/saved.json";
    std::string error;
    if (!skeinsim::SaveBusFile(saved_path, data, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        zumf_fuzz::Fail("a loaded bus file could not be saved");
    }
    ExpectLoads(saved_path, data, "a saved bus file does not load");
    std::vector<skeinsim::DeviceEntryText> entries(data.devices.size());
    for (int save = 0; save < 2; ++save) {
        for (size_t i = 0; i < entries.size(); ++i) entries[i].Update(data.devices[i]);
        if (!skeinsim::SaveBusFileEntries(saved_path, entries, data.extra, &error, true)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            zumf_fuzz::Fail("a session's save failed");
        }
        ExpectLoads(saved_path, data, "a session's saved bus file does not load");
    }
    skeinsim::RemoveBusFileTemp(saved_path);
}

const DeviceRecord *Find(const BusFileData &file, const skeinsim::RomBytes &rom) {
    for (const DeviceRecord &d : file.devices)
        if (d.rom == rom) return &d;
    return nullptr;
}

void Merge(const BusFileData &base, const BusFileData &ours, BusFileData *theirs) {
    for (DeviceRecord &t : theirs->devices) {
        const DeviceRecord *b = Find(base, t.rom), *o = Find(ours, t.rom);
        if (!b || !o) continue;
        const DeviceRecord before = t;
        skeinsim::MergeDeviceChanges(*b, *o, &t);
        // One side changed nothing: the other side's version is the result.
        if (skeinsim::SameDeviceState(*o, *b) && !skeinsim::SameDeviceState(t, before))
            zumf_fuzz::Fail("a merge without changes of ours changed the file's device");
        if (skeinsim::SameDeviceState(before, *b) && !skeinsim::SameDeviceState(t, *o))
            zumf_fuzz::Fail("a merge into an unchanged device did not give ours");
        // Merging the same changes again changes nothing more.
        DeviceRecord twice = t;
        skeinsim::MergeDeviceChanges(*b, *o, &twice);
        if (!skeinsim::SameDeviceState(twice, t)) zumf_fuzz::Fail("a second merge of the same changes changed more");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string dir = zumf_fuzz::ScratchDir();
    const uint8_t *end = data + size;
    const uint8_t *first = static_cast<const uint8_t *>(std::memchr(data, 0, size));
    const uint8_t *second = first ? static_cast<const uint8_t *>(std::memchr(first + 1, 0, end - first - 1)) : nullptr;
    if (!second) {
        BusFileData file;
        if (LoadText(dir + "/input.json", data, size, &file)) SaveAndReload(file);
        return 0;
    }
    BusFileData base, ours, theirs;
    if (!LoadText(dir + "/base.json", data, first - data, &base) ||
        !LoadText(dir + "/ours.json", first + 1, second - first - 1, &ours) ||
        !LoadText(dir + "/theirs.json", second + 1, end - second - 1, &theirs))
        return 0;
    Merge(base, ours, &theirs);
    SaveAndReload(theirs);
    return 0;
}
