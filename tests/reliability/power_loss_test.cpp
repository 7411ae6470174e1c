// SPDX-License-Identifier: MIT
// Power loss during file operations. Each operation runs once without faults to count its write
// steps (N); then, for every k = 1..N, the starting image is restored and the operation runs
// through the fault-injecting driver, which cuts the device's power right after the k-th write
// step. A fresh plain session then checks the device: it still lists, every directory
// recursively; what the library reads agrees with the image decoded from the bus file; every
// file the operation did not touch reads back byte for byte; each item the operation touches is
// wholly old or wholly new (a renamed file under exactly one of its names, ...); the image has
// no page in use but marked free and no other damage. Pages marked used that no chain claims
// (leaks) are counted, not failed. One more file write on the damaged image must leave every
// other file as it was. The figures of every case are printed as a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fault_port.h"
#include "image_checker.h"
#include "sim_bus.h"
#include "test_clock.h"
#include "zumf32.h"

namespace {

using zumf_test::DeviceSpec;
using zumf_test::Driver;
using zumf_test::FaultPort;
using zumf_test::ImageDirectory;
using zumf_test::ImageReport;
using zumf_test::Rom;
using zumf_test::SimBus;
using Bytes = std::vector<uint8_t>;

constexpr int kDirectoryExtension = 127;
constexpr int16_t kMake = 0;
constexpr int16_t kRemove = 1;
constexpr int16_t kReadOnly = 1;
constexpr size_t kReadBuffer = 8192;
constexpr size_t kReplacedLength = 50;  // two pages: the new chain has a link to cut too

using reliability_test::ForgetCache;

Bytes Pattern(size_t n, uint8_t salt) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 13 + 5 + salt * 31);
    return out;
}

std::string Padded(const std::string &name) {
    std::string n = (name + "    ").substr(0, 4);
    for (char &c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n;
}

Bytes Entry(const std::string &name, int extension) { return zumf_test::FileEntryRecord(name, extension); }

// ---- The tree: every file and directory by its path ------------------------------------------

// Keys: "/SUB /IN1 .1" for a file, "/SUB /" for a directory (names padded to 4 characters).
struct Node {
    bool directory = false;
    Bytes contents;
    bool attribute = false;
    bool operator==(const Node &o) const {
        return directory == o.directory && contents == o.contents && attribute == o.attribute;
    }
    bool operator!=(const Node &o) const { return !(*this == o); }
};
using Tree = std::map<std::string, Node>;

std::string DirKey(const std::vector<std::string> &path) {
    std::string key = "/";
    for (const std::string &d : path) key += Padded(d) + "/";
    return key;
}
std::string FileKey(const std::vector<std::string> &path, const std::string &name, int extension) {
    return DirKey(path) + Padded(name) + "." + std::to_string(extension);
}

std::string Describe(const Tree &tree) {
    std::ostringstream out;
    for (const auto &[key, node] : tree) {
        out << "  " << key;
        if (!node.directory) out << " " << node.contents.size() << " bytes";
        if (node.attribute) out << " (attribute)";
        out << "\n";
    }
    return out.str();
}

void AddImageDirectory(const ImageDirectory &dir, const std::string &prefix, Tree *tree) {
    for (const zumf_test::ImageFile &f : dir.files) {
        Node n;
        n.contents = f.contents;
        n.attribute = f.attribute;
        (*tree)[prefix + Padded(f.name) + "." + std::to_string(f.extension)] = n;
    }
    for (const ImageDirectory &d : dir.directories) {
        Node n;
        n.directory = true;
        n.attribute = d.attribute;
        const std::string key = prefix + Padded(d.name) + "/";
        (*tree)[key] = n;
        AddImageDirectory(d, key, tree);
    }
}

Tree ImageTree(const ImageReport &report) {
    Tree tree;
    if (report.readable) AddImageDirectory(report.root, "/", &tree);
    return tree;
}

// ---- File calls on a session ------------------------------------------------------------------

int16_t ChangeTo(SimBus &bus, const std::vector<std::string> &names) {
    Bytes path(ZUMF_DIRECTORY_PATH_SIZE, 0);
    path[ZUMF_DIRECTORY_PATH_COUNT] = static_cast<uint8_t>(names.size());
    path[ZUMF_DIRECTORY_PATH_REFERENCE] = '\\';
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string n = Padded(names[i]);
        std::memcpy(path.data() + ZUMF_DIRECTORY_PATH_NAMES + 4 * i, n.data(), 4);
    }
    return QXChangeDirectory(bus.handle, bus.sb(), 0, path.data());
}

// Creates and writes a file in the current directory; the write's result (the handle is given
// back when the write fails).
int16_t Put(SimBus &bus, const std::string &name, int extension, const Bytes &data) {
    Bytes e = Entry(name, extension);
    int16_t space = 0;
    const int16_t h = QXCreateFile(bus.handle, bus.sb(), &space, e.data());
    if (h < 0) return h;
    Bytes copy = data;
    const int16_t r = QXWriteFile(bus.handle, bus.sb(), h, copy.data(), static_cast<int16_t>(copy.size()));
    if (r < 0) QXCloseFile(bus.handle, bus.sb(), h);
    return r;
}

int16_t MakeDirectory(SimBus &bus, const std::string &name) {
    std::string n = Padded(name);
    return QXDirectoryMR(bus.handle, bus.sb(), kMake, reinterpret_cast<uint8_t *>(n.data()));
}

// Reads a whole file of the current directory into *out; the read's result.
int16_t ReadWhole(SimBus &bus, const std::string &name, int extension, Bytes *out) {
    Bytes e = Entry(name, extension);
    const int16_t h = QXOpenFile(bus.handle, bus.sb(), e.data());
    if (h < 0) return h;
    Bytes buffer(kReadBuffer, 0);
    const int16_t n = QXReadFile(bus.handle, bus.sb(), h, buffer.data(), static_cast<int16_t>(buffer.size()));
    QXCloseFile(bus.handle, bus.sb(), h);
    if (n >= 0) {
        buffer.resize(static_cast<size_t>(n));
        *out = buffer;
    }
    return n;
}

// Lists a directory and everything below it through the library, reading every file. Empty
// when every call succeeded, else what failed.
std::string ListTree(SimBus &bus, const std::vector<std::string> &path, Tree *tree) {
    const std::string where = DirKey(path);
    if (const int16_t r = ChangeTo(bus, path); r != ZUMF_OK) return "change to " + where + ": " + std::to_string(r);
    struct Listed {
        std::string name;
        int extension;
        bool attribute;
    };
    std::vector<Listed> entries;
    Bytes e(ZUMF_FILE_ENTRY_SIZE, 0);
    int16_t r = QXFirstFile(bus.handle, bus.sb(), e.data());
    for (int guard = 0; r == ZUMF_FILE_ENTRY_RETURNED || r == ZUMF_OK; ++guard) {
        if (guard > 1000) return "listing " + where + " does not end";
        const std::string name(e.begin() + ZUMF_FILE_ENTRY_NAME, e.begin() + ZUMF_FILE_ENTRY_NAME + 4);
        if (name != ".   " && name != "..  ")
            entries.push_back({name, e[ZUMF_FILE_ENTRY_EXTENSION], e[ZUMF_FILE_ENTRY_ATTRIBUTE] != 0});
        r = QXNextFile(bus.handle, bus.sb(), e.data());
    }
    if (r < 0) return "listing " + where + ": " + std::to_string(r);

    for (const Listed &l : entries) {
        Node n;
        n.attribute = l.attribute;
        if (l.extension == kDirectoryExtension) {
            n.directory = true;
            std::vector<std::string> sub = path;
            sub.push_back(l.name);
            (*tree)[DirKey(sub)] = n;
            if (std::string error = ListTree(bus, sub, tree); !error.empty()) return error;
            if (const int16_t c = ChangeTo(bus, path); c != ZUMF_OK) return "back to " + where + ": " + std::to_string(c);
            continue;
        }
        const std::string key = FileKey(path, l.name, l.extension);
        if (const int16_t rr = ReadWhole(bus, l.name, l.extension, &n.contents); rr < 0)
            return "read " + key + ": " + std::to_string(rr);
        (*tree)[key] = n;
    }
    return "";
}

// ---- Devices, operations and the starting image ----------------------------------------------

struct DeviceCase {
    const char *name;
    uint8_t family;
    int pages;
    int memory_type;
    size_t big_file;  // bytes of the multi-page file an operation writes
};
const DeviceCase kNvram256 = {"Nvram256", 0x0C, 256, MEM_NVRAM, 300};
const DeviceCase kNvram16 = {"Nvram16", 0x06, 16, MEM_NVRAM, 80};
const DeviceCase kEeprom16 = {"Eeprom16", 0x23, 16, MEM_EEPROM, 80};
const DeviceCase kEpromExt64 = {"EpromExt64", 0x0B, 64, MEM_EPROM_EXT, 80};
const DeviceCase kEpromExt256 = {"EpromExt256", 0x0F, 256, MEM_EPROM_EXT, 300};

bool IsEprom(const DeviceCase &d) {
    return d.memory_type == MEM_EPROM || d.memory_type == MEM_EPROM_EXT || d.memory_type == MEM_EPROM_SWITCH;
}

// DeleteUnlink: the only entry of the root's third page goes, and the page with it.
// ProgramJob: a multi-page file and a directory put into the full root in one job.
// ProgramJobChanges: delete, rename and attribute in one job (two directory pages move).
// Replace: a root file gets new contents in one step; ReplaceInSub: a file of a subdirectory
// (with the bitmap in the root's record, entry and bitmap are on different pages).
enum class Op {
    CreateMultiPage,
    CreateNewDirectoryPage,
    Delete,
    DeleteUnlink,
    Rename,
    Attribute,
    MakeDirectory,
    RemoveDirectory,
    Format,
    ProgramJob,
    ProgramJobChanges,
    Replace,
    ReplaceInSub
};

const char *OpName(Op op) {
    switch (op) {
        case Op::CreateMultiPage: return "CreateMultiPage";
        case Op::CreateNewDirectoryPage: return "CreateNewDirPage";
        case Op::Delete: return "Delete";
        case Op::DeleteUnlink: return "DeleteUnlink";
        case Op::Rename: return "Rename";
        case Op::Attribute: return "Attribute";
        case Op::MakeDirectory: return "MakeDirectory";
        case Op::RemoveDirectory: return "RemoveDirectory";
        case Op::Format: return "Format";
        case Op::ProgramJob: return "ProgramJob";
        case Op::ProgramJobChanges: return "ProgramJobChanges";
        case Op::Replace: return "Replace";
        case Op::ReplaceInSub: return "ReplaceInSub";
    }
    return "?";
}

// The starting image, in entry order: four files, the two directories, the rest. The root fills
// its first page (3 entries) and its second (4), so a new root entry needs a new directory page;
// SUB holds one file and room for more. The unlinking delete has one more root file, alone on a
// third page.
struct StartFile {
    std::vector<std::string> path;
    const char *name;
    int extension;
    size_t length;
};
const StartFile kStartFiles[] = {
    {{}, "KEEP", 1, 40}, {{}, "OLD", 3, 30}, {{}, "REN", 4, 10}, {{}, "ATTR", 5, 5},
    {{"SUB"}, "IN1", 1, 20}, {{}, "TINY", 6, 0},
};
const StartFile kLoneFile = {{}, "LONE", 9, 15};
constexpr int kFilesBeforeDirectories = 4;
const char *const kStartDirectories[] = {"SUB", "EMPT"};

std::vector<StartFile> StartFiles(Op op) {
    std::vector<StartFile> files(std::begin(kStartFiles), std::end(kStartFiles));
    if (op == Op::DeleteUnlink) files.push_back(kLoneFile);
    return files;
}

Tree StartTree(Op op) {
    Tree tree;
    uint8_t salt = 1;
    for (const StartFile &f : StartFiles(op)) tree[FileKey(f.path, f.name, f.extension)].contents = Pattern(f.length, salt++);
    for (const char *d : kStartDirectories) tree[DirKey({d})].directory = true;
    return tree;
}

// Builds the starting image through the library: format, then the files and directories in
// entry order. On EPROM all of it is one program job.
::testing::AssertionResult BuildStart(SimBus &bus, const DeviceCase &d, Op op) {
    const Tree tree = StartTree(op);
    const std::vector<StartFile> files = StartFiles(op);
    const bool eprom = IsEprom(d);
    if (eprom && QXCreateProgramJob(bus.handle, bus.sb()) != ZUMF_OK) return ::testing::AssertionFailure() << "job";
    if (const int16_t r = QXFormat(bus.handle, bus.sb()); r != ZUMF_OK) return ::testing::AssertionFailure() << "format " << r;
    auto put = [&](const StartFile &f) -> ::testing::AssertionResult {
        if (ChangeTo(bus, f.path) != ZUMF_OK) return ::testing::AssertionFailure() << "cd for " << f.name;
        const Bytes &data = tree.at(FileKey(f.path, f.name, f.extension)).contents;
        const int16_t r = Put(bus, f.name, f.extension, data);
        if (r != static_cast<int16_t>(data.size())) return ::testing::AssertionFailure() << "put " << f.name << ": " << r;
        return ::testing::AssertionSuccess();
    };
    for (size_t i = 0; i < files.size(); ++i) {
        if (i == kFilesBeforeDirectories) {
            if (ChangeTo(bus, {}) != ZUMF_OK) return ::testing::AssertionFailure() << "cd root";
            for (const char *dir : kStartDirectories)
                if (const int16_t r = MakeDirectory(bus, dir); r != ZUMF_OK)
                    return ::testing::AssertionFailure() << "mkdir " << dir << ": " << r;
        }
        if (auto r = put(files[i]); !r) return r;
    }
    if (eprom)
        if (const int16_t r = QXDoProgramJob(bus.handle, bus.sb()); r != ZUMF_OK) return ::testing::AssertionFailure() << "job " << r;
    return ::testing::AssertionSuccess();
}

// The tree after the operation succeeded, and the groups of keys that change together: each
// group must be wholly as before or wholly as after at every cut.
struct Expectation {
    Tree after;
    std::vector<std::vector<std::string>> groups;
};

Expectation Expect(Op op, const DeviceCase &d, const Tree &before) {
    Expectation x;
    x.after = before;
    auto file = [](const Bytes &data) {
        Node n;
        n.contents = data;
        return n;
    };
    Node dir;
    dir.directory = true;
    switch (op) {
        case Op::CreateMultiPage:
            x.after[FileKey({"SUB"}, "NEW", 7)] = file(Pattern(d.big_file, 7));
            break;
        case Op::CreateNewDirectoryPage:
            x.after[FileKey({}, "NEWD", 8)] = file(Pattern(20, 8));
            break;
        case Op::Delete:
            x.after.erase(FileKey({}, "OLD", 3));
            break;
        case Op::DeleteUnlink:
            x.after.erase(FileKey({}, kLoneFile.name, kLoneFile.extension));
            break;
        case Op::Rename:
            x.after[FileKey({}, "RNEW", 4)] = before.at(FileKey({}, "REN", 4));
            x.after.erase(FileKey({}, "REN", 4));
            x.groups.push_back({FileKey({}, "REN", 4), FileKey({}, "RNEW", 4)});
            break;
        case Op::Attribute:
            x.after[FileKey({}, "ATTR", 5)].attribute = true;
            break;
        case Op::MakeDirectory:
            x.after[DirKey({"MADE"})] = dir;
            break;
        case Op::RemoveDirectory:
            x.after.erase(DirKey({"EMPT"}));
            break;
        case Op::Format: {
            x.after.clear();
            std::vector<std::string> all;
            for (const auto &[key, node] : before) all.push_back(key);
            x.groups.push_back(all);
            break;
        }
        case Op::ProgramJob:
            x.after[FileKey({}, "NEW", 7)] = file(Pattern(d.big_file, 7));
            x.after[DirKey({"MADE"})] = dir;
            break;
        case Op::Replace:
            x.after[FileKey({}, "OLD", 3)].contents = Pattern(kReplacedLength, 11);
            break;
        case Op::ReplaceInSub:
            x.after[FileKey({"SUB"}, "IN1", 1)].contents = Pattern(kReplacedLength, 12);
            break;
        case Op::ProgramJobChanges:
            x.after.erase(FileKey({}, "OLD", 3));
            x.after[FileKey({}, "RNEW", 4)] = before.at(FileKey({}, "REN", 4));
            x.after.erase(FileKey({}, "REN", 4));
            x.groups.push_back({FileKey({}, "REN", 4), FileKey({}, "RNEW", 4)});
            x.after[FileKey({}, "ATTR", 5)].attribute = true;
            break;
    }
    // Every other changed key is a group of its own.
    std::vector<std::string> grouped;
    for (const auto &g : x.groups) grouped.insert(grouped.end(), g.begin(), g.end());
    std::vector<std::string> keys;
    for (const auto &[key, node] : before) keys.push_back(key);
    for (const auto &[key, node] : x.after) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const std::string &key : keys) {
        if (std::find(grouped.begin(), grouped.end(), key) != grouped.end()) continue;
        const auto b = before.find(key);
        const auto a = x.after.find(key);
        const bool same = (b == before.end()) == (a == x.after.end()) && (b == before.end() || b->second == a->second);
        if (!same) x.groups.push_back({key});
    }
    return x;
}

// Runs the operation on the selected device of a running session; the first failing result, or
// the operation's own.
int16_t RunOperation(SimBus &bus, Op op, const DeviceCase &d) {
    switch (op) {
        case Op::ProgramJobChanges: {
            if (const int16_t r = QXCreateProgramJob(bus.handle, bus.sb()); r != ZUMF_OK) return r;
            for (Op change : {Op::Delete, Op::Rename, Op::Attribute})
                if (const int16_t r = RunOperation(bus, change, d); r != ZUMF_OK) return r;
            return QXDoProgramJob(bus.handle, bus.sb());
        }
        case Op::CreateMultiPage: {
            if (const int16_t r = ChangeTo(bus, {"SUB"}); r != ZUMF_OK) return r;
            return Put(bus, "NEW", 7, Pattern(d.big_file, 7));
        }
        case Op::CreateNewDirectoryPage:
            return Put(bus, "NEWD", 8, Pattern(20, 8));
        case Op::Delete: {
            Bytes e = Entry("OLD", 3);
            return QXDeleteFile(bus.handle, bus.sb(), e.data());
        }
        case Op::DeleteUnlink: {
            Bytes e = Entry(kLoneFile.name, kLoneFile.extension);
            return QXDeleteFile(bus.handle, bus.sb(), e.data());
        }
        case Op::Rename: {
            Bytes e = Entry("REN", 4);
            const int16_t h = QXOpenFile(bus.handle, bus.sb(), e.data());
            if (h < 0) return h;
            Bytes n = Entry("RNEW", 4);
            const int16_t r = QXReNameFile(bus.handle, bus.sb(), h, n.data());
            QXCloseFile(bus.handle, bus.sb(), h);
            return r;
        }
        case Op::Attribute: {
            Bytes e = Entry("ATTR", 5);
            return QXAttribute(bus.handle, bus.sb(), kReadOnly, e.data());
        }
        case Op::MakeDirectory:
            return MakeDirectory(bus, "MADE");
        case Op::RemoveDirectory: {
            std::string n = Padded("EMPT");
            return QXDirectoryMR(bus.handle, bus.sb(), kRemove, reinterpret_cast<uint8_t *>(n.data()));
        }
        case Op::Format:
            return QXFormat(bus.handle, bus.sb());
        case Op::Replace:
        case Op::ReplaceInSub: {
            const bool in_sub = op == Op::ReplaceInSub;
            if (in_sub)
                if (const int16_t r = ChangeTo(bus, {"SUB"}); r != ZUMF_OK) return r;
            Bytes e = in_sub ? Entry("IN1", 1) : Entry("OLD", 3);
            Bytes data = Pattern(kReplacedLength, in_sub ? 12 : 11);
            return QXReplaceFile(bus.handle, bus.sb(), e.data(), data.data(), static_cast<int16_t>(data.size()));
        }
        case Op::ProgramJob: {
            if (const int16_t r = QXCreateProgramJob(bus.handle, bus.sb()); r != ZUMF_OK) return r;
            const int16_t put = Put(bus, "NEW", 7, Pattern(d.big_file, 7));
            if (put < 0) return put;
            if (const int16_t r = MakeDirectory(bus, "MADE"); r != ZUMF_OK) return r;
            return QXDoProgramJob(bus.handle, bus.sb());
        }
    }
    return ZUMF_FS_NOT_ALLOWED;
}

bool Succeeded(Op op, const DeviceCase &d, int16_t result) {
    if (op == Op::CreateMultiPage) return result == static_cast<int16_t>(d.big_file);
    if (op == Op::CreateNewDirectoryPage) return result == 20;
    if (op == Op::Replace || op == Op::ReplaceInSub) return result == static_cast<int16_t>(kReplacedLength);
    return result == ZUMF_OK;
}

// ---- One check of the device --------------------------------------------------------------------

struct Inspection {
    bool readable = false;
    int leaked = 0;           // marked used, claimed by nothing
    int in_use_free = 0;      // claimed by a chain, marked free: a later allocation overwrites it
    std::vector<std::string> damage;  // every other problem of the image
    Tree image;
    Tree listed;
    std::string list_error;
    std::string described;
};

using zumf_test::kLeakedPageProblem;
using zumf_test::kUnmarkedPageProblem;

Inspection Inspect(SimBus &bus, const Rom &rom, const DeviceCase &d) {
    Inspection in;
    const ImageReport report = zumf_test::CheckDevice(bus, rom, d.pages, d.memory_type);
    in.readable = report.readable;
    in.described = report.Describe();
    std::vector<bool> claimed(static_cast<size_t>(d.pages), false);
    for (int p : report.pages_in_use) claimed[static_cast<size_t>(p)] = true;
    if (report.readable)
        for (int p = 0; p < d.pages; ++p) {
            const bool marked = report.PageMarked(p);
            if (marked && !claimed[static_cast<size_t>(p)]) ++in.leaked;
            if (!marked && claimed[static_cast<size_t>(p)]) ++in.in_use_free;
        }
    for (const std::string &problem : report.problems)
        if (problem.find(kLeakedPageProblem) == std::string::npos && problem.find(kUnmarkedPageProblem) == std::string::npos)
            in.damage.push_back(problem);
    in.image = ImageTree(report);
    in.list_error = ListTree(bus, {}, &in.listed);
    return in;
}

// The state of a group in a tree: 0 as before, 1 as after, -1 neither.
int GroupState(const std::vector<std::string> &group, const Tree &actual, const Tree &before, const Tree &after) {
    auto matches = [&](const Tree &want) {
        for (const std::string &key : group) {
            const auto a = actual.find(key);
            const auto w = want.find(key);
            if ((a == actual.end()) != (w == want.end())) return false;
            if (a != actual.end() && a->second != w->second) return false;
        }
        return true;
    };
    if (matches(before)) return 0;
    if (matches(after)) return 1;
    return -1;
}

// ---- The figures -------------------------------------------------------------------------------

struct Row {
    std::string op, device, check;
    int writes = 0;
    int cuts_succeeded = 0;  // cuts after which the operation still reported success
    int cuts_new = 0;        // cuts that left every touched item new
    int clean_leaked = 0;    // leaked by the operation run without faults (EPROM pages stay used)
    int cuts_with_leaks = 0;
    int max_leaked = 0;
    int cuts_unreadable = 0;
    int cuts_in_use_free = 0;
    int cuts_with_failures = 0;
    std::map<int, int> results;  // what the operation returned at the cuts, and how often
};

class Table {
  public:
    static Table &Get() {
        static Table table;
        return table;
    }
    void Add(const Row &row) {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.push_back(row);
    }
    static std::string Header() {
        std::ostringstream out;
        out << std::left << std::setw(19) << "operation" << std::setw(13) << "device" << std::setw(9) << "check"
            << std::right << std::setw(6) << "N" << std::setw(8) << "op ok" << std::setw(8) << "new" << std::setw(7) << "clean" << std::setw(8)
            << "leaks" << std::setw(10) << "max leak" << std::setw(12) << "unreadable" << std::setw(12)
            << "free in use" << std::setw(10) << "failures" << "  results";
        return out.str();
    }
    static std::string Line(const Row &r) {
        std::ostringstream out;
        out << std::left << std::setw(19) << r.op << std::setw(13) << r.device << std::setw(9) << r.check << std::right
            << std::setw(6) << r.writes << std::setw(8) << r.cuts_succeeded << std::setw(8) << r.cuts_new << std::setw(7) << r.clean_leaked
            << std::setw(8) << r.cuts_with_leaks << std::setw(10) << r.max_leaked << std::setw(12) << r.cuts_unreadable
            << std::setw(12) << r.cuts_in_use_free << std::setw(10) << r.cuts_with_failures << " ";
        for (const auto &[code, count] : r.results) out << " " << code << "x" << count;
        return out.str();
    }
    void Print() const {
        if (rows_.size() < 2) return;
        std::cout << "\nPower-loss figures (cuts after write step k = 1..N)\n" << Header() << "\n";
        for (const Row &r : rows_) std::cout << Line(r) << "\n";
    }

  private:
    std::mutex mutex_;
    std::vector<Row> rows_;
};

class TableEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { Table::Get().Print(); }
};
::testing::Environment *const g_table_environment = ::testing::AddGlobalTestEnvironment(new TableEnvironment);

// ---- The test -----------------------------------------------------------------------------------

struct PowerLossCase {
    Op op;
    DeviceCase device;
};

void PrintTo(const PowerLossCase &c, std::ostream *os) { *os << OpName(c.op) << " on " << c.device.name; }

std::vector<PowerLossCase> AllCases() {
    std::vector<PowerLossCase> cases;
    const Op rewritable[] = {Op::CreateMultiPage, Op::CreateNewDirectoryPage, Op::Delete, Op::DeleteUnlink, Op::Rename,
                             Op::Attribute, Op::MakeDirectory, Op::RemoveDirectory, Op::Format, Op::Replace,
                             Op::ReplaceInSub};
    for (const DeviceCase &d : {kNvram256, kNvram16, kEeprom16})
        for (Op op : rewritable) cases.push_back({op, d});
    for (const DeviceCase &d : {kEpromExt64, kEpromExt256})
        for (Op op : {Op::ProgramJob, Op::ProgramJobChanges}) cases.push_back({op, d});
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Driver, PowerLossCase>> &info) {
    const PowerLossCase &c = std::get<1>(info.param);
    return zumf_test::DriverName(std::get<0>(info.param)) + "_" + OpName(c.op) + "_" + c.device.name;
}

class PowerLossTest : public ::testing::TestWithParam<std::tuple<Driver, PowerLossCase>> {
  protected:
    PowerLossTest() : bus_(std::get<0>(GetParam())) {}

    Driver CheckDriver() const { return std::get<0>(GetParam()); }
    const PowerLossCase &Case() const { return std::get<1>(GetParam()); }

    void SetUp() override {
        if (!zumf_test::FaultyAvailable()) GTEST_SKIP() << "no fault-injecting driver in this build";
        const DeviceCase &d = Case().device;
        DeviceSpec device;
        device.rom = zumf_test::MakeRom(d.family, 0x5100 + d.family);
        rom_ = device.rom;
        bus_.Add(device);
        bus_.Save();
        ASSERT_TRUE(Session(CheckDriver()));
        ASSERT_TRUE(BuildStart(bus_, d, Case().op));
        bus_.End();
        start_image_ = zumf_test::ReadFile(bus_.BusFilePath());
        before_ = StartTree(Case().op);
    }

    // A session as a new program would start it: fresh state buffer, the device selected, and
    // no page the library read earlier taken from its cache.
    ::testing::AssertionResult Session(Driver driver) {
        bus_.End();
        ForgetCache();
        bus_.state.assign(ZUMF_STATE_BUFFER_SIZE, 0);
        if (bus_.Start(driver) <= 0) return ::testing::AssertionFailure() << "session start";
        if (bus_.Select(rom_) != 1) return ::testing::AssertionFailure() << "select";
        return ::testing::AssertionSuccess();
    }

    void RestoreStart() { zumf_test::WriteFile(bus_.BusFilePath(), start_image_); }

    // Runs the operation through the fault-injecting driver on the starting image.
    int16_t RunCut(const nlohmann::json &config) {
        RestoreStart();
        EXPECT_TRUE(FaultPort::Configure(config));
        EXPECT_TRUE(Session(Driver::Faulty));
        const int16_t r = RunOperation(bus_, Case().op, Case().device);
        bus_.End();
        return r;
    }

    // The format writes page 0 as an empty packet first, so that no old root ever names a fresh
    // bitmap: until its last write the device holds no readable structure, which the library
    // reports as damaged. That state, and nothing else, is the unfinished format.
    static bool UnfinishedFormat(const Inspection &in) {
        return !in.readable && in.damage.size() == 1 && in.damage[0].find("page 0 has an empty packet") != std::string::npos &&
               in.list_error.find(": " + std::to_string(ZUMF_FS_DAMAGED)) != std::string::npos;
    }

    // The checks after a cut; the failures found (empty: none). *inspection gets the figures.
    std::vector<std::string> Check(const Expectation &x, Inspection *inspection) {
        std::vector<std::string> failures;
        const DeviceCase &d = Case().device;
        if (!Session(CheckDriver())) return {"check session"};
        Inspection in = Inspect(bus_, rom_, d);
        *inspection = in;
        if (Case().op == Op::Format && UnfinishedFormat(in)) {
            // The unfinished format is recovered by the next one: an empty, readable structure.
            const int16_t again = QXFormat(bus_.handle, bus_.sb());
            if (again != ZUMF_OK) return {"format after the cut returned " + std::to_string(again)};
            const Inspection formatted = Inspect(bus_, rom_, d);
            if (!formatted.readable || !formatted.damage.empty() || !formatted.list_error.empty() ||
                formatted.leaked != 0 || !formatted.listed.empty())
                return {"format after the cut left\n" + formatted.described};
            return failures;
        }
        for (const std::string &problem : in.damage) failures.push_back("image: " + problem);
        if (in.in_use_free > 0) failures.push_back(std::to_string(in.in_use_free) + " pages in use but marked free");
        if (!in.list_error.empty()) {
            failures.push_back("library: " + in.list_error);
        } else {
            if (in.listed != in.image)
                failures.push_back("library lists\n" + Describe(in.listed) + "image holds\n" + Describe(in.image));
            // Untouched keys as before; each group wholly before or wholly after.
            std::vector<std::string> touched;
            for (const auto &g : x.groups) touched.insert(touched.end(), g.begin(), g.end());
            auto untouched = [&touched](const Tree &tree) {
                Tree out;
                for (const auto &[key, node] : tree)
                    if (std::find(touched.begin(), touched.end(), key) == touched.end()) out[key] = node;
                return out;
            };
            if (untouched(in.listed) != untouched(before_))
                failures.push_back("untouched files changed:\n" + Describe(untouched(in.listed)));
            for (const auto &g : x.groups)
                if (GroupState(g, in.listed, before_, x.after) < 0) failures.push_back("half done: " + g.front());
        }
        if (!failures.empty()) failures.push_back("image:\n" + in.described);
        return failures;
    }

    // One more file write on the image a cut left: every other file stays as it was, and the file
    // reads back when the write reported success.
    std::vector<std::string> CheckLaterWrite(const Inspection &after_cut) {
        std::vector<std::string> failures;
        const DeviceCase &d = Case().device;
        if (!after_cut.readable) return failures;
        if (!Session(CheckDriver())) return {"later session"};
        const Bytes data = Pattern(10, 9);
        int16_t r = ChangeTo(bus_, {"SUB"});
        if (r == ZUMF_OK) {
            const bool eprom = IsEprom(d);
            if (eprom) r = QXCreateProgramJob(bus_.handle, bus_.sb());
            if (r == ZUMF_OK) r = Put(bus_, "POST", 9, data);
            if (eprom && r >= 0) r = QXDoProgramJob(bus_.handle, bus_.sb()) == ZUMF_OK ? r : ZUMF_FS_WRITE_FAILED;
        }
        bus_.End();
        if (!Session(CheckDriver())) return {"later check session"};
        Inspection in = Inspect(bus_, rom_, d);
        for (const std::string &problem : in.damage) failures.push_back("after a later write, image: " + problem);
        if (in.in_use_free > 0) failures.push_back("after a later write, pages in use but marked free");
        Tree expected = after_cut.listed;
        if (r == static_cast<int16_t>(data.size())) expected[FileKey({"SUB"}, "POST", 9)].contents = data;
        if (!in.list_error.empty()) failures.push_back("after a later write, library: " + in.list_error);
        else if (in.listed != expected)
            failures.push_back("later write (" + std::to_string(r) + ") changed the tree to\n" + Describe(in.listed));
        if (!failures.empty()) failures.push_back("image:\n" + in.described);
        return failures;
    }

    SimBus bus_;
    Rom rom_;
    std::string start_image_;
    Tree before_;
};

TEST_P(PowerLossTest, EveryCutLeavesTheOldOrTheNewStateAndOnlyLeaks) {
    const PowerLossCase &c = Case();
    const DeviceCase &d = c.device;
    const Expectation x = Expect(c.op, d, before_);

    // The starting image is sound.
    {
        ASSERT_TRUE(Session(CheckDriver()));
        const Inspection in = Inspect(bus_, rom_, d);
        ASSERT_TRUE(in.damage.empty() && in.leaked == 0 && in.in_use_free == 0 && in.list_error.empty()) << in.described << in.list_error;
        ASSERT_EQ(in.listed, before_) << Describe(in.listed);
    }

    // Without faults: the write steps, and the state after.
    const int16_t clean = RunCut(nlohmann::json::object());
    const int64_t writes = FaultPort::Count("writes");
    ASSERT_TRUE(Succeeded(c.op, d, clean)) << clean;
    ASSERT_GT(writes, 0);
    Row row;
    {
        ASSERT_TRUE(Session(CheckDriver()));
        const Inspection in = Inspect(bus_, rom_, d);
        ASSERT_TRUE(in.damage.empty() && in.in_use_free == 0 && in.list_error.empty()) << in.described << in.list_error;
        // Rewritable devices give every page back; on EPROM deleted and moved pages stay used.
        if (!IsEprom(d)) {
            EXPECT_EQ(in.leaked, 0) << in.described;
        }
        row.clean_leaked = in.leaked;
        ASSERT_EQ(in.listed, x.after) << Describe(in.listed);
    }

    row.op = OpName(c.op);
    row.device = d.name;
    row.check = zumf_test::DriverName(CheckDriver());
    row.writes = static_cast<int>(writes);
    for (int k = 1; k <= writes; ++k) {
        const int16_t result = RunCut({{"power_lost_after_writes", k}});
        EXPECT_EQ(FaultPort::Count("power_lost"), 1) << "cut " << k;
        if (Succeeded(c.op, d, result)) ++row.cuts_succeeded;
        ++row.results[result];
        Inspection in;
        std::vector<std::string> failures = Check(x, &in);
        if (failures.empty()) {
            const std::vector<std::string> later = CheckLaterWrite(in);
            failures.insert(failures.end(), later.begin(), later.end());
        }
        if (in.leaked > 0) ++row.cuts_with_leaks;
        row.max_leaked = std::max(row.max_leaked, in.leaked);
        if (!in.readable) ++row.cuts_unreadable;
        if (in.in_use_free > 0) ++row.cuts_in_use_free;
        bool all_new = in.list_error.empty();
        for (const auto &g : x.groups) all_new = all_new && GroupState(g, in.listed, before_, x.after) == 1;
        if (all_new) ++row.cuts_new;
        if (!failures.empty()) {
            ++row.cuts_with_failures;
            std::ostringstream message;
            message << "cut after write " << k << " of " << writes << " (operation returned " << result << "):";
            for (const std::string &f : failures) message << "\n  " << f;
            ADD_FAILURE() << message.str();
        }
    }

    Table::Get().Add(row);
    RecordProperty("writes", row.writes);
    RecordProperty("cuts_with_leaks", row.cuts_with_leaks);
    RecordProperty("max_pages_leaked", row.max_leaked);
    RecordProperty("cuts_unreadable", row.cuts_unreadable);
    RecordProperty("cuts_with_failures", row.cuts_with_failures);
    std::cout << Table::Header() << "\n" << Table::Line(row) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Operations, PowerLossTest,
                         ::testing::Combine(::testing::Values(Driver::Fallback, Driver::Native),
                                            ::testing::ValuesIn(AllCases())),
                         CaseName);

}  // namespace

namespace {

// The cut that lost the root before redirection bytes were programmed last: power gone right
// after the job's first programming pulse. The job moves the root's second page (it must name a
// new directory page); the run used to program that page's redirection byte first, to a page
// still blank, so every entry from the second page on was gone. Now nothing of the job is
// visible yet and every file lists and reads back.
class MovedDirectoryPageTest : public PowerLossTest {};

TEST_P(MovedDirectoryPageTest, PowerLostAfterTheFirstPulseLeavesTheWholeOldTree) {
    const Expectation x = Expect(Case().op, Case().device, before_);
    EXPECT_NE(RunCut({{"power_lost_after_writes", 1}}), ZUMF_OK);
    Inspection in;
    const std::vector<std::string> failures = Check(x, &in);
    for (const std::string &f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(in.list_error, "");
    EXPECT_EQ(in.listed, before_) << Describe(in.listed);
    EXPECT_EQ(in.in_use_free, 0);
}

INSTANTIATE_TEST_SUITE_P(Eprom, MovedDirectoryPageTest,
                         ::testing::Combine(::testing::Values(Driver::Fallback, Driver::Native),
                                            ::testing::Values(PowerLossCase{Op::ProgramJob, kEpromExt64})),
                         CaseName);

}  // namespace
