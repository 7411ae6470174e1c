// SPDX-License-Identifier: MIT
// Model-based test of the file operations: long seeded random sequences of write, read, delete,
// rename, attribute, directory make, remove and change, and the odd format, on NVRAM devices of
// 4, 16, 64 and 256 pages. After every step the result code is compared with what an in-memory
// model of the tree predicts, and the device memory (from the simulator's bus file) is decoded by
// the image checker and compared with the model: every packet CRC valid, every chain ending, no
// page in two chains, the bitmap marking exactly the pages in use, every directory's pages and
// every file's contents as expected. The same sequences run on EPROM devices with one program job
// per step until the device is full; then it must still list and read back everything the model
// holds. Set ZUMF_MODEL_SEED to replay a sequence.
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "image_checker.h"
#include "transport_fixture.h"

namespace {

using transport_test::Bytes;
using transport_test::BusUser;
using transport_test::Device;
using transport_test::Driver;
using zumf_test::ImageDirectory;
using zumf_test::ImageReport;

// Directory entries carry this extension in place of a file's number. Compare uses it to keep
// directories out of the file list, and the steps use it to build the entry and key of a
// directory.
constexpr uint8_t kDirectoryExtension = 127;
// File bytes held by one page. Every page count the model predicts rests on this value.
constexpr int kPayload = 28;
// The current path may hold at most this many names. MakeDirectoryStep expects ZUMF_FS_DEPTH_LIMIT
// once path_ has reached that length.
constexpr int kMaxDepth = 10;

// Rounds up, and gives an empty file one page as well. 28 bytes give 55 / 28 = 1 page, 29 bytes
// give 56 / 28 = 2.
int PagesFor(size_t length) { return length == 0 ? 1 : static_cast<int>((length + kPayload - 1) / kPayload); }

// Brings a name to the form the model stores: cut or blank-filled to four characters, in upper
// case, so "ddd" becomes "DDD ". Model lookups need this form, or the same name would count as
// two.
std::string Pad(std::string name) {
    name.resize(4, ' ');
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// ---- The model ----------------------------------------------------------------------------------

struct Key {
    std::string name;  // 4 characters, upper case
    int extension;     // 127 for a directory
    // Orders by name and then by extension, so A.0 and A.1 are separate entries in the maps.
    bool operator<(const Key &o) const { return name != o.name ? name < o.name : extension < o.extension; }
    bool operator==(const Key &o) const { return name == o.name && extension == o.extension; }
};

// What the model knows of a file. The flag is set by AttributeStep and makes DeleteStep expect
// ZUMF_FS_READ_ONLY; reading and renaming ignore it.
struct ModelFile {
    Bytes data;
    bool read_only = false;
};

// A directory as its page chain of entries: 3 on the first page (after the ControlRecord), 4 on
// every further one. A new entry goes into the first page that is not full, or onto a new last
// page; a later page whose only entry goes is unlinked.
struct ModelDir {
    // Starts with one empty page, since an empty directory still takes a page. Each key here must
    // also be in files or dirs: pages gives the order and page count, the maps give the contents.
    std::vector<std::vector<Key>> pages{{}};
    std::map<Key, ModelFile> files;
    // The owning pointers make the struct non-copyable, which is why Clone exists.
    std::map<std::string, std::unique_ptr<ModelDir>> dirs;
    // Keyed like dirs and changed together with it; Compare reads it with at(), which throws if a
    // directory has no flag here.
    std::map<std::string, bool> hidden;

    static size_t Capacity(size_t page) { return page == 0 ? 3 : 4; }
    // True when the next Insert has to add a page. The write and make directory steps then count
    // one page more for the entry itself.
    bool Full() const {
        for (size_t i = 0; i < pages.size(); ++i)
            if (pages[i].size() < Capacity(i)) return false;
        return true;
    }
    // First fit: a gap left by a delete on an early page is filled before later pages are used.
    // With no gaps the first two pages hold 3 + 4 = 7 entries, and the eighth opens a third page.
    void Insert(const Key &key) {
        for (size_t i = 0; i < pages.size(); ++i)
            if (pages[i].size() < Capacity(i)) {
                pages[i].push_back(key);
                return;
            }
        pages.push_back({key});
    }
    // Closes the gap within the page only; entries never move from one page to another, so a
    // middle page can stay partly filled.
    void Remove(const Key &key) {
        for (size_t i = 0; i < pages.size(); ++i)
            for (size_t j = 0; j < pages[i].size(); ++j)
                if (pages[i][j] == key) {
                    pages[i].erase(pages[i].begin() + static_cast<long>(j));
                    // The first page stays even when it is empty, so a directory never drops below
                    // one page.
                    if (i > 0 && pages[i].empty()) pages.erase(pages.begin() + static_cast<long>(i));
                    // The erase has shifted the entries, and perhaps the pages, under both
                    // indices, so the loops must not go on.
                    return;
                }
    }
    // Swaps the key in its slot, so a renamed file keeps its place in the listing and no page is
    // gained or lost.
    void Replace(const Key &from, const Key &to) {
        for (auto &page : pages)
            for (Key &k : page)
                if (k == from) k = to;
    }
    bool Empty() const { return files.empty() && dirs.empty(); }
    // Deep copy, with every subdirectory cloned in turn. RunSequence takes one before each EPROM
    // step to be able to undo the step in the model.
    ModelDir Clone() const {
        ModelDir copy;
        copy.pages = pages;
        copy.files = files;
        copy.hidden = hidden;
        for (const auto &[name, dir] : dirs) copy.dirs[name] = std::make_unique<ModelDir>(dir->Clone());
        return copy;
    }
    // Pages taken by this directory, its files and everything below it.
    int PagesInUse() const {
        // A directory with two entry pages and one 30-byte file counts 2 + 2 = 4 pages, plus
        // whatever its subdirectories take.
        int n = static_cast<int>(pages.size());
        for (const auto &[key, file] : files) n += PagesFor(file.data.size());
        for (const auto &[name, dir] : dirs) n += dir->PagesInUse();
        return n;
    }
};

// Compares a decoded directory with the model; returns the differences.
std::string Compare(const ImageDirectory &image, const ModelDir &model, const std::string &path) {
    std::ostringstream out;
    if (image.pages.size() != model.pages.size())
        out << path << ": " << image.pages.size() << " directory pages, model " << model.pages.size() << "\n";
    // Flattens the pages in chain order without the directories, so that index i means the same
    // file on both sides and a file in the wrong place is reported.
    std::vector<Key> model_files;
    for (const auto &page : model.pages)
        for (const Key &k : page)
            if (k.extension != kDirectoryExtension) model_files.push_back(k);
    if (image.files.size() != model_files.size()) out << path << ": " << image.files.size() << " files, model " << model_files.size() << "\n";
    // Bounded by both lists, as their lengths may differ; that difference has been reported above.
    for (size_t i = 0; i < image.files.size() && i < model_files.size(); ++i) {
        const auto &f = image.files[i];
        const Key &k = model_files[i];
        if (f.name != k.name || f.extension != k.extension) {
            out << path << ": file " << i << " is " << f.name << "." << f.extension << ", model " << k.name << "."
                << k.extension << "\n";
            // Contents and attributes of two different files say nothing useful, so only the name
            // mismatch is reported.
            continue;
        }
        const ModelFile &m = model.files.at(k);
        if (f.contents != m.data) out << path << k.name << "." << k.extension << ": contents differ\n";
        if (f.attribute != m.read_only) out << path << k.name << "." << k.extension << ": attribute differs\n";
        if (f.entry_pages != PagesFor(m.data.size())) out << path << k.name << ": entry page count " << f.entry_pages << "\n";
    }
    if (image.directories.size() != model.dirs.size())
        out << path << ": " << image.directories.size() << " directories, model " << model.dirs.size() << "\n";
    // Directories are matched by name, so their place among the entries is not checked here.
    // CompareListing checks it for the current directory.
    for (const ImageDirectory &d : image.directories) {
        auto it = model.dirs.find(d.name);
        if (it == model.dirs.end()) {
            out << path << d.name << "/ not in the model\n";
            continue;
        }
        if (d.attribute != model.hidden.at(d.name)) out << path << d.name << "/: hidden flag differs\n";
        // Recurses with the longer path, so each difference is reported with the directory it is
        // in.
        out << Compare(d, *it->second, path + d.name + "/");
    }
    return out.str();
}

// Prints the entries page by page, as page placement is often what differs, then each subdirectory
// indented two spaces further.
std::string DescribeModel(const ModelDir &dir, const std::string &indent) {
    std::ostringstream out;
    for (size_t i = 0; i < dir.pages.size(); ++i) {
        out << indent << "page " << i << ":";
        for (const Key &k : dir.pages[i]) out << " " << k.name << "." << k.extension;
        out << "\n";
    }
    for (const auto &[name, sub] : dir.dirs) out << indent << name << "/\n" << DescribeModel(*sub, indent + "  ");
    return out.str();
}

// ---- The run ------------------------------------------------------------------------------------

struct SizeCase {
    const char *name;
    uint8_t family;
    int pages;
    // Taken off the device size in FreePages. Pages256 has 256 - 2 = 254 pages for directories and
    // files, and the empty root uses one of them.
    int bitmap_file_pages;
    // On EPROM this is an upper bound, and a sequence that reaches it is noted as "not full" in
    // the summary.
    int steps;               // per sequence; an EPROM sequence ends earlier when the device is full
    int memory_type = MEM_NVRAM;
    int sequences = 1;       // EPROM: sequences, each on its own blank device
};
// These rows leave out the last two fields and so run one sequence on NVRAM.
const SizeCase kSizes[] = {
    {"Pages4", 0x08, 4, 0, 1500},
    {"Pages16", 0x06, 16, 0, 1500},
    {"Pages64", 0x0A, 64, 1, 1000},
    {"Pages256", 0x0C, 256, 2, 800},
};
const SizeCase kEpromSizes[] = {
    {"Eprom1k", 0x09, 4, 0, 1000, MEM_EPROM, 24},
    {"EpromExt16k", 0x0B, 64, 0, 1000, MEM_EPROM_EXT, 8},
    {"EpromExt64k", 0x0F, 256, 0, 2000, MEM_EPROM_EXT, 4},
};
// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

// Kept few so that steps often hit names already in use, and mixed in case and length to exercise
// folding and padding. With four extensions a directory can hold at most 8 * 4 = 32 files and 8
// subdirectories.
const char *const kNames[] = {"A", "B", "CC", "ddd", "EEEE", "F1", "Z_", "q"};
const int kExtensions[] = {0, 1, 7, 99};

// Runs each random step against both the driver and the model. The model tree, the current path
// and the random generator are shared by all steps, and path_ must follow the driver's own current
// directory.
class FileModelTest : public ::testing::TestWithParam<std::tuple<Driver, SizeCase>>, public BusUser {
  protected:
    FileModelTest() : BusUser(std::get<0>(GetParam())) {}

    const SizeCase &Size() const { return std::get<1>(GetParam()); }
    bool Eprom() const { return Size().memory_type != MEM_NVRAM; }

    uint32_t Seed() const {
        // Base 0 lets the variable be given in decimal or as 0x hex. The value replaces the
        // computed seed for every size and driver.
        if (const char *s = std::getenv("ZUMF_MODEL_SEED")) return static_cast<uint32_t>(std::strtoul(s, nullptr, 0));
        const uint32_t native = Eprom() ? 1000u : 7u;  // past the other build's EPROM sequences
        // Each size and driver gets its own sequence. Pages4 with the native driver starts from
        // 12055 + 4 * 131 + 7 = 12586. EPROM runs add up to 23 to the seed, which the offset of
        // 1000 keeps clear of the other driver's range.
        return 0x2F17u + static_cast<uint32_t>(Size().pages) * 131u + (std::get<0>(GetParam()) == Driver::Native ? native : 0u);
    }

    // Walks down from the root on each call. at() throws if path_ names a directory the model
    // lacks, so whoever removes a directory or replaces the root must keep path_ in step.
    ModelDir &Current() {
        ModelDir *d = &root_;
        for (const std::string &name : path_) d = d->dirs.at(name).get();
        return *d;
    }
    // Counts the whole tree, not just the current directory. A freshly formatted Pages4 device
    // gives 4 - 0 - 1 = 3.
    int FreePages() const { return Size().pages - Size().bitmap_file_pages - root_.PagesInUse(); }

    // Gives 0 to n - 1. n must be at least 1, so callers picking from a map check first that it is
    // not empty.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    std::string RandomName() { return kNames[Pick(static_cast<int>(std::size(kNames)))]; }
    int RandomExtension() { return kExtensions[Pick(static_cast<int>(std::size(kExtensions)))]; }
    size_t RandomLength() {
        // Half the files have 0 to 30 bytes, around the one-page limit and including empty ones;
        // 35 percent have 31 to 100 and the rest 101 to 400. The largest takes 427 / 28 = 15
        // pages.
        const int kind = Pick(20);
        if (kind < 10) return static_cast<size_t>(Pick(31));
        if (kind < 17) return static_cast<size_t>(31 + Pick(70));
        return static_cast<size_t>(101 + Pick(300));
    }

    // Pads the name but leaves its case alone, so a lower-case name reaches the library as written
    // while the model holds it in upper case.
    Bytes Entry(const std::string &name, int ext) {
        Bytes e(ZUMF_FILE_ENTRY_SIZE, 0);
        std::string n = name;
        n.resize(4, ' ');
        std::copy(n.begin(), n.end(), e.begin());
        e[ZUMF_FILE_ENTRY_EXTENSION] = static_cast<uint8_t>(ext);
        return e;
    }

    // One random operation: what it did, the result and the result the model expects.
    struct Outcome {
        // Begins with the kind of step, ended by a blank where more follows. Count and the EPROM
        // summary cut the text there.
        std::string what;
        int16_t result;
        int16_t expected;
    };

    Outcome WriteStep() {
        const std::string name = RandomName();
        const int ext = RandomExtension();
        Bytes data(RandomLength());
        for (Bytes::value_type &b : data) b = static_cast<uint8_t>(Pick(256));
        const Key key{Pad(name), ext};
        ModelDir &dir = Current();

        // A successful write returns the number of bytes written, so an empty file is expected to
        // return 0.
        int16_t expected = static_cast<int16_t>(data.size());
        // An existing name is expected to win over lack of space. Otherwise data pages and a
        // possible new directory page are added up: 30 bytes into a directory whose pages are full
        // need 2 + 1 = 3 free pages.
        if (dir.files.count(key)) expected = ZUMF_FS_EXISTS;
        else if (PagesFor(data.size()) + (dir.Full() ? 1 : 0) > FreePages()) expected = ZUMF_FS_NO_SPACE;

        Bytes e = Entry(name, ext);
        int16_t space = 0;
        // Returns a handle or an error. r carries on whichever call failed, so lack of space may
        // be reported by the create or by the write.
        int16_t r = QXCreateFile(bus.handle, bus.sb(), &space, e.data());
        if (r >= 0) {
            const int16_t fh = r;
            r = QXWriteFile(bus.handle, bus.sb(), fh, data.data(), static_cast<int16_t>(data.size()));
            // The result of the close is dropped so that r keeps the error of the write.
            if (r < 0) QXCloseFile(bus.handle, bus.sb(), fh);
        }
        // The model changes only when the driver did what was predicted. Any other result is left
        // for RunSequence to judge against an unchanged model.
        if (r == expected && r >= 0) {
            dir.files[key] = ModelFile{data, false};
            dir.Insert(key);
        }
        return {"write " + key.name + "." + std::to_string(ext) + " " + std::to_string(data.size()) + " bytes", r, expected};
    }

    // A file of the current directory, or a name that is not there.
    Key PickFile(bool *exists) {
        ModelDir &dir = Current();
        // Four times in five an existing file is taken, so most steps have something to work on.
        if (!dir.files.empty() && Pick(5) != 0) {
            auto it = dir.files.begin();
            std::advance(it, Pick(static_cast<int>(dir.files.size())));
            *exists = true;
            return it->first;
        }
        // The braces fix the order of the two draws, which a replay from the same seed depends on.
        // The random key may still name an existing file, hence the lookup after it.
        Key k{Pad(RandomName()), RandomExtension()};
        *exists = dir.files.count(k) != 0;
        return k;
    }

    Outcome ReadStep() {
        bool exists = false;
        const Key key = PickFile(&exists);
        Bytes e = Entry(key.name, key.extension);
        const int16_t fh = QXOpenFile(bus.handle, bus.sb(), e.data());
        std::string what = "read " + key.name + "." + std::to_string(key.extension);
        // An open that fails on an existing file is set against 0, which no negative code can
        // equal, so the step is reported.
        if (!exists || fh < 0) return {what, fh, exists ? int16_t{0} : int16_t{ZUMF_FS_NOT_FOUND}};
        const Bytes &expected_data = Current().files.at(key).data;
        // Bytes the call claims to have read but did not store keep the 0xEE fill and show up as a
        // content difference.
        Bytes buffer(expected_data.size() + 8, 0xEE);
        const int16_t r = QXReadFile(bus.handle, bus.sb(), fh, buffer.data(), static_cast<int16_t>(expected_data.size()));
        QXCloseFile(bus.handle, bus.sb(), fh);
        buffer.resize(r > 0 ? static_cast<size_t>(r) : 0);
        // -999 cannot equal r, which is not negative here, so RunSequence fails the step.
        if (r >= 0 && buffer != expected_data) return {what + " (contents differ)", r, -999};
        return {what, r, static_cast<int16_t>(expected_data.size())};
    }

    Outcome DeleteStep() {
        bool exists = false;
        const Key key = PickFile(&exists);
        ModelDir &dir = Current();
        int16_t expected = ZUMF_OK;
        // A missing file is tested first, as at() in the next condition would throw for it.
        if (!exists) expected = ZUMF_FS_NOT_FOUND;
        else if (dir.files.at(key).read_only) expected = ZUMF_FS_READ_ONLY;
        Bytes e = Entry(key.name, key.extension);
        const int16_t r = QXDeleteFile(bus.handle, bus.sb(), e.data());
        if (r == ZUMF_OK && expected == ZUMF_OK) {
            dir.files.erase(key);
            // Must go along with the erase above: a key left in the pages would make Compare look
            // up a file that is gone.
            dir.Remove(key);
        }
        return {"delete " + key.name + "." + std::to_string(key.extension), r, expected};
    }

    Outcome RenameStep() {
        bool exists = false;
        const Key key = PickFile(&exists);
        // With nothing to rename the step becomes a read with a fresh pick, and is counted as one.
        if (!exists) return ReadStep();
        const Key to{Pad(RandomName()), RandomExtension()};
        ModelDir &dir = Current();
        // Renaming a file to its own name also expects ZUMF_FS_EXISTS, since the target is then
        // the file itself.
        const int16_t expected = dir.files.count(to) ? ZUMF_FS_EXISTS : ZUMF_OK;
        Bytes e = Entry(key.name, key.extension);
        const int16_t fh = QXOpenFile(bus.handle, bus.sb(), e.data());
        const std::string what = "rename " + key.name + "." + std::to_string(key.extension) + " to " + to.name + "." +
                                 std::to_string(to.extension);
        if (fh < 0) return {what + " (open)", fh, expected};
        Bytes n = Entry(to.name, to.extension);
        const int16_t r = QXReNameFile(bus.handle, bus.sb(), fh, n.data());
        // The handle is given back either way.
        if (QXCloseFile(bus.handle, bus.sb(), fh) != ZUMF_FS_BAD_FILE_HANDLE) return {what + " (handle kept)", r, -999};
        if (r == ZUMF_OK && expected == ZUMF_OK) {
            // Copied before the erase destroys it, so contents and read-only flag move to the new
            // key.
            ModelFile file = dir.files.at(key);
            dir.files.erase(key);
            dir.files[to] = file;
            dir.Replace(key, to);
        }
        return {what, r, expected};
    }

    Outcome AttributeStep() {
        ModelDir &dir = Current();
        if (!dir.dirs.empty() && Pick(3) == 0) {
            auto it = dir.dirs.begin();
            std::advance(it, Pick(static_cast<int>(dir.dirs.size())));
            const std::string name = it->first;
            // Directories are given 2 or 0 for the hidden flag, while files further down get 1 or
            // 0 for read-only.
            const int16_t attribute = Pick(2) ? 2 : 0;
            Bytes e = Entry(name, kDirectoryExtension);
            const int16_t r = QXAttribute(bus.handle, bus.sb(), attribute, e.data());
            if (r == ZUMF_OK) dir.hidden[name] = attribute != 0;
            return {"attribute " + name + "/ " + std::to_string(attribute), r, ZUMF_OK};
        }
        bool exists = false;
        const Key key = PickFile(&exists);
        const int16_t attribute = static_cast<int16_t>(Pick(2));
        Bytes e = Entry(key.name, key.extension);
        const int16_t r = QXAttribute(bus.handle, bus.sb(), attribute, e.data());
        if (r == ZUMF_OK && exists) dir.files.at(key).read_only = attribute != 0;
        return {"attribute " + key.name + "." + std::to_string(key.extension) + " " + std::to_string(attribute), r,
                exists ? int16_t{ZUMF_OK} : int16_t{ZUMF_FS_NOT_FOUND}};
    }

    Outcome MakeDirectoryStep() {
        const std::string name = Pad(RandomName());
        ModelDir &dir = Current();
        int16_t expected = ZUMF_OK;
        // The order of these tests is the order of precedence expected of the driver: depth, then
        // an existing name, then space. Only directories are looked up, so a file of the same name
        // is no obstacle.
        if (path_.size() >= static_cast<size_t>(kMaxDepth)) expected = ZUMF_FS_DEPTH_LIMIT;
        else if (dir.dirs.count(name)) expected = ZUMF_FS_EXISTS;
        else if (1 + (dir.Full() ? 1 : 0) > FreePages()) expected = ZUMF_FS_NO_SPACE;
        Bytes n(name.begin(), name.end());
        const int16_t r = QXDirectoryMR(bus.handle, bus.sb(), 0, n.data());
        if (r == ZUMF_OK && expected == ZUMF_OK) {
            // The new directory brings its own empty page, which PagesInUse counts from here on,
            // besides any page Insert adds to the parent.
            dir.dirs[name] = std::make_unique<ModelDir>();
            dir.hidden[name] = false;
            dir.Insert({name, kDirectoryExtension});
        }
        return {"mkdir " + name, r, expected};
    }

    Outcome RemoveDirectoryStep() {
        ModelDir &dir = Current();
        std::string name = Pad(RandomName());
        if (!dir.dirs.empty() && Pick(4) != 0) {
            auto it = dir.dirs.begin();
            std::advance(it, Pick(static_cast<int>(dir.dirs.size())));
            // A copy, so the name stays valid after the directory is erased from the map below.
            name = it->first;
        }
        int16_t expected = ZUMF_OK;
        if (!dir.dirs.count(name)) expected = ZUMF_FS_NOT_FOUND;
        else if (!dir.dirs.at(name)->Empty()) expected = ZUMF_FS_DIR_NOT_EMPTY;
        Bytes n(name.begin(), name.end());
        const int16_t r = QXDirectoryMR(bus.handle, bus.sb(), 1, n.data());
        if (r == ZUMF_OK && expected == ZUMF_OK) {
            dir.dirs.erase(name);
            dir.hidden.erase(name);
            dir.Remove({name, kDirectoryExtension});
        }
        return {"rmdir " + name, r, expected};
    }

    // cd to the root ("\\"), the parent ("..") or a subdirectory of the current directory.
    int16_t Cd(const std::string &name) {
        Bytes p(ZUMF_DIRECTORY_PATH_SIZE, 0);
        // One name relative to the current directory. The root is asked for with no names and a
        // backslash as the reference.
        p[ZUMF_DIRECTORY_PATH_COUNT] = 1;
        p[ZUMF_DIRECTORY_PATH_REFERENCE] = '.';
        if (name == "\\") {
            p[ZUMF_DIRECTORY_PATH_COUNT] = 0;
            p[ZUMF_DIRECTORY_PATH_REFERENCE] = '\\';
        } else {
            std::string padded = name;
            padded.resize(4, ' ');
            std::copy(padded.begin(), padded.end(), p.begin() + ZUMF_DIRECTORY_PATH_NAMES);
        }
        return QXChangeDirectory(bus.handle, bus.sb(), 0, p.data());
    }

    Outcome ChangeDirectoryStep() {
        ModelDir &dir = Current();
        std::string name;
        int16_t expected = ZUMF_OK;
        // One try in six goes to the root, one to the parent, three to an existing subdirectory
        // and one to a random name. Without subdirectories those three become random names too.
        const int kind = Pick(6);
        if (kind == 0) {
            name = "\\";
        } else if (kind == 1) {
            name = "..";
            // The root has no parent, so going up from it must fail.
            if (path_.empty()) expected = ZUMF_FS_CHDIR_FAILED;
        } else if (!dir.dirs.empty() && kind < 5) {
            auto it = dir.dirs.begin();
            std::advance(it, Pick(static_cast<int>(dir.dirs.size())));
            name = it->first;
        } else {
            name = Pad(RandomName());
            if (!dir.dirs.count(name)) expected = ZUMF_FS_CHDIR_FAILED;
        }
        const int16_t r = Cd(name);
        if (r == ZUMF_OK && expected == ZUMF_OK) {
            // path_ follows the driver only after a successful change, otherwise Current() would
            // point at another directory than the calls act on.
            if (name == "\\") path_.clear();
            else if (name == "..") path_.pop_back();
            else path_.push_back(name);
        }
        return {"cd " + name, r, expected};
    }

    Outcome FormatStep() {
        const int16_t r = QXFormat(bus.handle, bus.sb());
        if (r == ZUMF_OK) {
            root_ = ModelDir{};
            path_.clear();
        }
        return {"format", r, ZUMF_OK};
    }

    Outcome RandomStep() {
        // The ranges are percentages: 30 writes against 15 deletes let the device fill up, so that
        // lack of space comes up often on small sizes.
        const int kind = Pick(100);
        if (kind < 30) return WriteStep();
        if (kind < 45) return ReadStep();
        if (kind < 60) return DeleteStep();
        if (kind < 67) return RenameStep();
        if (kind < 74) return AttributeStep();
        if (kind < 83) return MakeDirectoryStep();
        if (kind < 90) return RemoveDirectoryStep();
        if (kind < 99 || Eprom()) return ChangeDirectoryStep();  // an EPROM device is formatted once
        return FormatStep();
    }

    // The listing of the current directory, in chain order, against the model.
    std::string CompareListing() {
        std::vector<std::string> listed;
        uint8_t e[ZUMF_FILE_ENTRY_SIZE] = {};
        // The limit of 100 ends a listing that runs in a circle. The model never expects more than
        // 2 + 32 + 8 = 42 entries.
        for (int16_t r = QXFirstFile(bus.handle, bus.sb(), e); r > 0 && listed.size() < 100;
             r = QXNextFile(bus.handle, bus.sb(), e))
            listed.push_back(std::string(reinterpret_cast<char *>(e), 4) + "." + std::to_string(e[ZUMF_FILE_ENTRY_EXTENSION]));
        std::vector<std::string> expected;
        // Below the root the driver lists these two first. They are not in the model's pages and
        // take no slot there.
        if (!path_.empty()) expected = {".   .127", "..  .127"};
        for (const auto &page : Current().pages)
            for (const Key &k : page) expected.push_back(k.name + "." + std::to_string(k.extension));
        if (listed == expected) return "";
        std::string out = "listing:";
        for (const std::string &s : listed) out += " " + s;
        out += "; model:";
        for (const std::string &s : expected) out += " " + s;
        return out;
    }

    // Operations run and how many of them succeeded, per kind, for the summary line.
    void Count(const Outcome &o) {
        // "format" has no blank, so find gives npos and substr takes the whole text.
        const std::string kind = o.what.substr(0, o.what.find(' '));
        auto &[run, succeeded] = counts_[kind];
        ++run;
        // Zero counts as success, as reading or writing an empty file returns it.
        if (o.result >= 0) ++succeeded;
    }
    std::string Summary() const {
        std::string s;
        for (const auto &[kind, n] : counts_)
            s += " " + kind + " " + std::to_string(n.first) + " (" + std::to_string(n.second) + " ok)";
        return s;
    }

    // The device image against the model; empty when they agree.
    std::string CheckImage(const transport_test::Rom &rom) {
        const ImageReport report = zumf_test::CheckDevice(bus, rom, Size().pages, Size().memory_type);
        // A damaged image is reported by itself; comparing its decoded tree with the model would
        // only add noise.
        if (!report.ok()) return report.Describe();
        const std::string difference = Compare(report.root, root_, "/");
        if (difference.empty()) return "";
        return difference + report.Describe() + "model:\n" + DescribeModel(root_, "  ");
    }

    // A file of the current directory read back whole.
    std::string ReadBack(const Key &key, const ModelFile &file) {
        const std::string name = key.name + "." + std::to_string(key.extension);
        Bytes e = Entry(key.name, key.extension);
        const int16_t fh = QXOpenFile(bus.handle, bus.sb(), e.data());
        if (fh < 0) return name + ": open " + std::to_string(fh) + "\n";
        // Asks for eight bytes more than the file has, so a read that runs past the end returns
        // too large a count.
        Bytes buffer(file.data.size() + 8, 0xEE);
        const int16_t r = QXReadFile(bus.handle, bus.sb(), fh, buffer.data(), static_cast<int16_t>(buffer.size()));
        QXCloseFile(bus.handle, bus.sb(), fh);
        if (r != static_cast<int16_t>(file.data.size())) return name + ": read " + std::to_string(r) + "\n";
        buffer.resize(file.data.size());
        return buffer == file.data ? "" : name + ": contents differ\n";
    }

    // Every directory below the current one lists as the model says and every file reads back.
    std::string CheckTree(const ModelDir &dir) {
        // On entry path_ and the driver's current directory must both stand at dir, because
        // CompareListing finds the model directory through path_.
        std::string where = "/";
        for (const std::string &n : path_) where += n + "/";
        std::string out;
        if (const std::string listing = CompareListing(); !listing.empty()) out += where + " " + listing + "\n";
        for (const auto &[key, file] : dir.files)
            if (const std::string r = ReadBack(key, file); !r.empty()) out += where + r;
        for (const auto &[name, sub] : dir.dirs) {
            if (const int16_t r = Cd(name); r != ZUMF_OK) {
                out += where + name + ": cd " + std::to_string(r) + "\n";
                continue;
            }
            // Moves path_ along with the driver for the recursive call and back afterwards.
            path_.push_back(name);
            out += CheckTree(*sub);
            path_.pop_back();
            // If the way back fails, the driver's directory no longer matches path_ and further
            // checks would mean nothing, so the walk ends.
            if (Cd("..") != ZUMF_OK) return out + where + name + ": cd .. failed\n";
        }
        return out;
    }

    // Codes that end an EPROM sequence as a full device, whether they come from the step or from
    // its program job.
    static bool Full(int16_t r) { return r == ZUMF_FS_NO_SPACE || r == ZUMF_FS_PAGE_STUCK; }

    // One sequence from a freshly formatted device; on EPROM until the device is full.
    void RunSequence(uint32_t seed, const transport_test::Rom &rom) {
        // All random choices come from this generator, so seed and size reproduce a sequence. An
        // extra draw anywhere changes every step after it.
        rng_.seed(seed);
        root_ = ModelDir{};
        path_.clear();
        const bool eprom = Eprom();
        ASSERT_EQ(bus.Select(rom), 1);
        if (eprom) {
            // On EPROM, writes are gathered in a job opened before the operation and are
            // programmed by QXDoProgramJob after it.
            ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK);
        }
        ASSERT_EQ(QXFormat(bus.handle, bus.sb()), 1);
        if (eprom) {
            ASSERT_EQ(QXDoProgramJob(bus.handle, bus.sb()), ZUMF_OK);
        }

        for (int step = 1; step <= Size().steps; ++step) {
            ModelDir before;
            if (eprom) {
                // The step updates the model before the job is programmed, and the job may still
                // be refused, so the state to return to is saved first.
                before = root_.Clone();
                ASSERT_EQ(QXCreateProgramJob(bus.handle, bus.sb()), ZUMF_OK) << "seed " << seed << " step " << step;
            }
            const Outcome o = RandomStep();
            Count(o);
            std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + o.what + " in /";
            for (const std::string &n : path_) where += n + "/";
            // On EPROM the model cannot know when the device is full: it only knows when it must be.
            bool full = eprom && Full(o.result) && (o.expected >= 0 || o.expected == ZUMF_FS_NO_SPACE);
            std::string end = full ? "op " + std::to_string(o.result) : "";
            // A step refused as full has left the model alone, since the steps change it only on
            // success, so there is nothing to undo.
            if (!full) {
                ASSERT_EQ(o.result, o.expected) << where << "\nmodel:\n" << DescribeModel(root_, "  ");
            }
            if (eprom) {
                const int16_t job = QXDoProgramJob(bus.handle, bus.sb());
                if (Full(job)) {
                    // Refused before programming anything: the device is as it was.
                    full = true;
                    // The operation itself had succeeded and is already in the model; taking the
                    // copy back drops it.
                    root_ = std::move(before);
                    end = "job " + std::to_string(job);
                    where += " (" + end + ")";
                } else {
                    ASSERT_EQ(job, ZUMF_OK) << where;
                }
            }
            // Runs after every step, also after failed ones, so an error that still altered the
            // device is caught at the step that caused it.
            ASSERT_EQ(CheckImage(rom), "") << where;
            if (full) {
                // What a new program finds on the full device.
                bus.End();
                // Clears the session memory, so what follows is read from the device and not from
                // state left by the sequence.
                bus.state.assign(ZUMF_STATE_BUFFER_SIZE, 0);
                ASSERT_GT(bus.Start(), 0) << where;
                ASSERT_EQ(bus.Select(rom), 1) << where;
                path_.clear();
                // Sets the driver to the root as path_ was just above, which CheckTree needs as
                // its starting point.
                ASSERT_EQ(Cd("\\"), ZUMF_OK) << where;
                ASSERT_EQ(CheckTree(root_), "") << where << "\nmodel:\n" << DescribeModel(root_, "  ");
                ends_ += " " + std::to_string(seed) + ":" + std::to_string(step) + "(" + o.what.substr(0, o.what.find(' ')) + ", " + end + ")";
                return;
            }
            // The image check covers the stored data on each step; the listing through the driver
            // is added on every fifth.
            if (step % 5 == 0) {
                ASSERT_EQ(CompareListing(), "") << where;
            }
        }
        ends_ += " " + std::to_string(seed) + ":not full";
    }

    ModelDir root_;
    // Padded names from the root down to the current directory, empty at the root.
    std::vector<std::string> path_;
    // Steps run and steps with a result of at least 0, summed over all sequences of the test. A
    // step whose job is refused later still counts as succeeded.
    std::map<std::string, std::pair<int, int>> counts_;
    std::string ends_;  // per sequence: seed and the step that found the device full
    std::mt19937 rng_;
};

TEST_P(FileModelTest, RandomSequencesMatchTheModel) {
    const SizeCase &size = Size();
    // A replay runs a single sequence from the given seed, so an EPROM failure is repeated with
    // the seed printed in its message.
    const bool replay = std::getenv("ZUMF_MODEL_SEED") != nullptr;
    const int sequences = replay ? 1 : size.sequences;
    std::vector<transport_test::DeviceSpec> devices;
    // Each sequence needs its own blank device with its own number: the third one for Eprom1k gets
    // 0x700000 + 4 + 2 * 0x1000 = 0x702004.
    for (int i = 0; i < sequences; ++i)
        devices.push_back(Device(size.family, 0x700000 + static_cast<uint64_t>(size.pages) + 0x1000u * static_cast<uint64_t>(i)));
    Start(devices);
    for (int i = 0; i < sequences; ++i) {
        RunSequence(Seed() + static_cast<uint32_t>(i), devices[static_cast<size_t>(i)].rom);
        // A failed ASSERT only leaves RunSequence, so the test has to stop here itself.
        if (HasFatalFailure()) return;
    }
    if (Eprom()) std::cout << "seed:step the device was full (operation, code):" << ends_ << "\n";
    std::cout << "seed " << Seed() << ", " << sequences << " sequence(s) of up to " << size.steps << " steps:" << Summary() << "\n";
}

// Pairs every size with each driver, so both run the same checks.
INSTANTIATE_TEST_SUITE_P(Sizes, FileModelTest, ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kSizes)),
                         transport_test::CaseParamName<SizeCase>);
// Kept as a suite of its own, so the EPROM cases can be filtered by name.
INSTANTIATE_TEST_SUITE_P(Eprom, FileModelTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kEpromSizes)),
                         transport_test::CaseParamName<SizeCase>);

}  // namespace
