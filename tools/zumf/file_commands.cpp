// SPDX-License-Identifier: MIT
// The file commands: format, ls, cat, put, rm, mkdir, rmdir, attr, mv, df, append and seal, on
// the file structure of one device. Writes to EPROM devices run inside a program job.
#include "file_commands.h"
#include "name_escape.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "commands.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zumf_tool {

namespace {

constexpr uint8_t kReferenceRoot = '\\';
constexpr int kAttributeNone = 0;
constexpr int kAttributeHidden = 2;
// A whole file, plus the 8 device bytes that follow a counter or SHA file.
constexpr size_t kDeviceExtraBytes = 8;
// The extra bytes leave room for what follows a counter or SHA file of full size. The capacity is
// passed to the library as an int16_t, so it has to stay at or below 32767.
constexpr size_t kReadCapacity = kMaxPages * kBytesPerPage + kDeviceExtraBytes;
// No directory holds more entries than fit on a whole device (4 a page), plus "." and "..".
constexpr int kMaxListed = kMaxPages * 4 + 2;
constexpr int kExtensionCounterFile = 101;
constexpr int kExtensionShaFile = 102;
// An add file is read in whole pages, and ReadDeviceFile trims trailing bytes of this value to
// find where its data end.
constexpr uint8_t kErasedByte = 0xFF;

// The program job area in the state buffer: the tool only counts the page records still to be
// programmed, for the progress line.
constexpr size_t kJobArea = 2499;
// The page records lie one after another from kJobArea + kJobPageRecords: page 0 at 2499 + 72 =
// 2571, page 1 at 2571 + 35 = 2606, up to page 255 at 11496.
constexpr size_t kJobPageRecords = 72;
constexpr size_t kJobPageRecordSize = 35;
constexpr size_t kJobPageCount = 256;
constexpr uint8_t kJobRecordKindMask = 0x7F;
constexpr int kPortPairs = 16;

// Characters a device name may hold besides letters and digits.
constexpr char kNamePunctuation[] = " !#$%&'-@^_`{}~";

bool StderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

// Ctrl-C or SIGTERM while a program job runs: the library finishes the page it is programming
// and stops (a signal handler may only set the port slot's stop byte).
volatile uint8_t *g_stop_job = nullptr;
// The signal that arrived, or 0 for none. FinishWrites reads it after the handlers are gone, to
// tell a stop the user asked for from a failure of the library, so the StopSignals destructor
// leaves it as it is.
volatile std::sig_atomic_t g_stop_signal = 0;

// Does no more than two plain stores, since little else is allowed inside a signal handler. When
// the port's slot was not found there is no stop byte to set: the signal is then remembered, but
// the job runs on to its end.
extern "C" void StopProgramJob(int signal_number) {
    g_stop_signal = signal_number;
    if (g_stop_job) *g_stop_job = 1;
}

// The directory holds one type and number pair per port, and the index of the matching pair is
// also the index of the port's slot: pair 3 lies 6 bytes into the directory and belongs to the
// slot 3 * ZUMF_PORT_SLOT_SIZE bytes into the slots. The result points into the state buffer and
// lives as long as it does; null means that the port has no pair there.
uint8_t *StopByte(uint8_t *state, const Port &port) {
    for (int i = 0; i < kPortPairs; ++i) {
        const uint8_t *pair = state + ZUMF_STATE_PORT_DIRECTORY + 2 * i;
        if (pair[0] == port.type && pair[1] == port.number)
            return state + ZUMF_STATE_PORT_SLOTS + ZUMF_PORT_SLOT_SIZE * i + ZUMF_PORT_SLOT_STOP_PROGRAM_JOB;
    }
    return nullptr;
}

// SIGINT and SIGTERM stop the job while it runs; the handlers before (the defaults, or those of the
// FUSE loop of zumf mount) come back as they were, flags included.
class StopSignals {
  public:
    // The flag and the stop byte are cleared and the pointer is set before the handlers go in. In
    // another order, a signal arriving in between could be wiped out again or find no byte to set.
    explicit StopSignals(uint8_t *stop_byte) {
        g_stop_signal = 0;
        if (stop_byte) *stop_byte = 0;
        g_stop_job = stop_byte;
#ifdef _WIN32
        interrupt_ = std::signal(SIGINT, StopProgramJob);
        terminate_ = std::signal(SIGTERM, StopProgramJob);
#else
        struct sigaction stop {};
        stop.sa_handler = StopProgramJob;
        stop.sa_flags = SA_RESTART;  // as signal() installs it: an interrupted bus read carries on
        sigemptyset(&stop.sa_mask);
        sigaction(SIGINT, &stop, &interrupt_);
        sigaction(SIGTERM, &stop, &terminate_);
#endif
    }
    // The old handlers come back before the pointer is cleared, so a signal that still reaches
    // StopProgramJob finds the stop byte.
    ~StopSignals() {
#ifdef _WIN32
        std::signal(SIGINT, interrupt_);
        std::signal(SIGTERM, terminate_);
#else
        sigaction(SIGINT, &interrupt_, nullptr);
        sigaction(SIGTERM, &terminate_, nullptr);
#endif
        g_stop_job = nullptr;
    }
    // A copy would put the old handlers back when it is destroyed, while the job may still be
    // running, so copying is ruled out.
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

  private:
#ifdef _WIN32
    void (*interrupt_)(int) = SIG_DFL;
    void (*terminate_)(int) = SIG_DFL;
#else
    struct sigaction interrupt_ {};
    struct sigaction terminate_ {};
#endif
};

// A page still waits to be programmed while the low seven bits of its record's first byte are not
// zero; the top bit is masked out and does not count. The test works on the live state buffer, so
// the answer changes as the job proceeds.
bool PagePending(const uint8_t *state, size_t page) {
    return (state[kJobArea + kJobPageRecords + kJobPageRecordSize * page] & kJobRecordKindMask) != 0;
}

// Goes through all 256 records whatever the size of the device.
int PendingPages(const uint8_t *state) {
    int pages = 0;
    for (size_t p = 0; p < kJobPageCount; ++p)
        if (PagePending(state, p)) ++pages;
    return pages;
}

// Empty text is refused, so "NAME." with nothing after the dot fails. Signs, spaces and a second
// dot fail too: in "A.1.2" the extension text is "1.2".
bool AllDigits(const std::string &text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The name without its padding, unprintable bytes and '/' escaped (name_escape.h).
std::string NameText(const uint8_t *name) {
    // Spaces count as padding at the end only. The stored bytes "A B " give "A B", with the inner
    // space kept as part of the name.
    size_t length = kNameSize;
    while (length > 0 && name[length - 1] == ' ') --length;
    return EscapeNameBytes(name, length);
}

Failure FileFailure(int code, const std::string &call, const std::string &what) {
    return Failure::Result(code, ZUMF_LAYER_FILE, call, what);
}

}  // namespace

// ---- Names and paths -----------------------------------------------------------------------------

std::string DeviceName::Text() const {
    // Directories show a trailing slash in place of their extension, as in "DOCS/", and files show
    // the plain number, so a name typed as "A.005" comes back as "A.5".
    std::string text = NameText(name.data());
    if (extension == kExtensionDirectory) return text + "/";
    return text + "." + std::to_string(extension);
}

// Builds the path without a leading slash: the directories DOCS and SUB with the leaf A.1 give
// "DOCS/SUB/A.1". The root has no parts at all and would give an empty text, so it is shown as
// "/".
std::string DevicePath::Text() const {
    std::string text;
    for (const DeviceName &dir : dirs) text += NameText(dir.name.data()) + "/";
    if (has_leaf) text += leaf.Text();
    return text.empty() ? "/" : text;
}

// Empty parts are dropped, so leading, trailing and doubled slashes make no difference: "/A//B/"
// gives A and B. Both "" and "/" give no parts, which ParseDirectoryPath takes as the root and
// ParsePath refuses.
std::vector<std::string> SplitPath(const std::string &text) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == '/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// Sets the name and extension fields and nothing else. The callers pass a zeroed entry, so the
// remaining fields are zero when the library gets it.
void FillEntry(uint8_t *entry, const DeviceName &name) {
    for (size_t i = 0; i < kNameSize; ++i) entry[ZUMF_FILE_ENTRY_NAME + i] = name.name[i];
    entry[ZUMF_FILE_ENTRY_EXTENSION] = static_cast<uint8_t>(name.extension);
}

// Turns "ab.5" into the padded name "AB  " with extension 5. The text is split at its first dot
// before the escapes are decoded, so a dot given as %2E belongs to the name and does not start the
// extension. What the extension may be, and whether it can be left out, depends on kind.
DeviceName ParseName(const std::string &text, PathKind kind) {
    const size_t dot = text.find('.');
    std::string escaped;
    const std::string name = UnescapeName(text.substr(0, dot), &escaped);
    // The length is checked after decoding, so a %XX escape counts as the one byte it stands for.
    // The string escaped runs parallel to name and marks each decoded byte with '1' and each typed
    // one with '0'.
    if (name.empty() || name.size() > kNameSize)
        throw Failure::Usage("'" + text + "': a name has 1 to 4 characters (or %XX for a byte)");
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char u = static_cast<unsigned char>(name[i]);
        // Typed bytes from 0x80 up are refused before isalnum is asked, because its answer for
        // them depends on the locale.
        if (escaped[i] == '0' && (u >= 0x80 || !(std::isalnum(u) || std::strchr(kNamePunctuation, name[i]))))
            throw Failure::Usage("'" + text + "': a device name holds letters, digits and " + kNamePunctuation +
                                 " only (other bytes as %XX)");
    }
    DeviceName result;
    result.name.fill(' ');
    // A byte given as %XX is stored as it is; typed letters are upper-cased as the library does.
    for (size_t i = 0; i < name.size(); ++i)
        result.name[i] = escaped[i] == '1' ? static_cast<uint8_t>(name[i])
                                           : static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(name[i])));

    const bool has_extension = dot != std::string::npos;
    const std::string extension = has_extension ? text.substr(dot + 1) : "";
    if (has_extension && !AllDigits(extension))
        throw Failure::Usage("'" + text + "': the extension is a number");
    // For directories and add files the extension is fixed and may be left out. The wide range of
    // 0 to 999 in their checks lets an input such as "DOCS.5" get the message about the one valid
    // extension instead of a range error.
    switch (kind) {
        case PathKind::kDirectory:
            result.extension = kExtensionDirectory;
            if (has_extension && ParseNumber(extension, 0, 999, "extension") != kExtensionDirectory)
                throw Failure::Usage("'" + text + "': a directory has extension 127 (or none)");
            break;
        case PathKind::kAddFile:
            result.extension = kExtensionAddFile;
            if (has_extension && ParseNumber(extension, 0, 999, "extension") != kExtensionAddFile)
                throw Failure::Usage("'" + text + "': an add file has extension 100 (or none)");
            break;
        case PathKind::kFile:
            if (!has_extension)
                throw Failure::Usage("'" + text + "': a file is named NAME.EXT (extension 0-102)");
            result.extension = static_cast<int>(ParseNumber(extension, 0, kExtensionShaFile, "extension of " + text));
            break;
    }
    return result;
}

// The depth is checked here because ChangeDirectory copies the names into a buffer of fixed size
// without a check of its own. Code that builds a directory list in another way has to keep to the
// same limit, as ListTree does. No parts at all is valid and means the root.
DevicePath ParseDirectoryPath(const std::string &text) {
    DevicePath path;
    for (const std::string &part : SplitPath(text)) path.dirs.push_back(ParseName(part, PathKind::kDirectory));
    if (path.dirs.size() > ZUMF_DIRECTORY_MAX_DEPTH)
        throw Failure::Usage("'" + text + "': directories nest at most " +
                             std::to_string(ZUMF_DIRECTORY_MAX_DEPTH) + " deep");
    return path;
}

// The last part becomes the leaf, and the parts before it are joined again so that
// ParseDirectoryPath applies its own checks: "A/B/C.1" gives the directories A and B and the leaf
// C.1. The leaf does not count towards the depth limit.
DevicePath ParsePath(const std::string &text, PathKind kind) {
    std::vector<std::string> parts = SplitPath(text);
    if (parts.empty()) throw Failure::Usage("'" + text + "': no name given");
    const std::string leaf = parts.back();
    parts.pop_back();
    std::string dirs;
    for (const std::string &part : parts) dirs += part + "/";
    DevicePath path = ParseDirectoryPath(dirs);
    path.leaf = ParseName(leaf, kind);
    path.has_leaf = true;
    return path;
}

// Reads one byte more than the limit at most. That byte is enough to show that the input is too
// long, so an endless stream on standard input is given up early instead of filling memory.
std::vector<uint8_t> ReadHostFile(const std::string &path) {
    std::vector<uint8_t> bytes;
    auto take = [&bytes](std::istream &in) {
        char c;
        while (bytes.size() <= kMaxDataLength && in.get(c)) bytes.push_back(static_cast<uint8_t>(c));
    };
    if (path == "-") {
        take(std::cin);
    } else {
        std::error_code ec;
        // On some systems a stream opens a directory without complaint and fails at the first
        // read, which would look like an empty file here.
        if (std::filesystem::is_directory(path, ec)) throw Failure::Usage(path + ": cannot be read: Is a directory");
        // Streams are not bound to set errno, so it is cleared first and a plain I/O error stands
        // in when it is still 0 after a failure.
        errno = 0;
        std::ifstream in(path, std::ios::binary);
        if (!in) throw Failure::Usage(path + ": cannot be read: " + std::strerror(errno ? errno : EIO));
        take(in);
        if (in.bad()) throw Failure::Usage(path + ": read failed: " + std::strerror(errno ? errno : EIO));
    }
    if (bytes.size() > kMaxDataLength)
        throw Failure::Usage((path == "-" ? std::string("standard input") : path) + ": more than " +
                             std::to_string(kMaxDataLength) + " bytes");
    return bytes;
}

// Gives two answers: the attribute and the kind of entry it belongs to. The second is needed
// because rw and visible share the value 0. An unknown word throws and leaves *directory
// unchanged.
int ParseAttributeValue(const std::string &value, bool *directory) {
    struct Choice {
        const char *word;
        int attribute;
        bool directory;
    };
    static const Choice choices[] = {{"ro", kAttributeReadOnly, false},
                                     {"rw", kAttributeNone, false},
                                     {"hidden", kAttributeHidden, true},
                                     {"visible", kAttributeNone, true}};
    for (const Choice &c : choices)
        if (value == c.word) {
            *directory = c.directory;
            return c.attribute;
        }
    throw Failure::Usage("attribute: '" + value + "' is not ro, rw, hidden or visible");
}

// ---- The device ------------------------------------------------------------------------------------

static RomCode SelectRom(Session &session, const std::string &rom_text) {
    RomCode rom = ParseRom(rom_text);
    session.Select(rom);
    return rom;
}

// Each initializer relies on the one before it: the device is selected on the open session, and
// the family record is read from the selected device. Members are initialised in the order in
// which the class declares them, so session_, rom_ and family_ must keep that order there.
FileDevice::FileDevice(const Context &ctx, const std::string &rom_text)
    : session_(ResolvePort(ctx.port)), rom_(SelectRom(session_, rom_text)), family_(ReadFamilyRecord(session_)) {}

bool FileDevice::eprom() const { return IsEprom(family_); }

// The throwing form of ChangeDirectory, which the operations below call first because an entry
// holds just a name and extension and is looked up in the current directory.
void FileDevice::ChangeTo(const std::vector<DeviceName> &dirs) {
    const int16_t r = ChangeDirectory(dirs);
    if (r != 1) {
        DevicePath where;
        where.dirs = dirs;
        throw FileFailure(r, "QXChangeDirectory", "directory " + where.Text());
    }
}

// The root, an empty list, gives false, and so does any failure of the call, not just a missing
// directory. A true answer has a side effect: that directory is now the current one.
bool FileDevice::IsDirectory(const std::vector<DeviceName> &dirs) { return !dirs.empty() && ChangeDirectory(dirs) == 1; }

// Fills the library's path record: the number of names, the reference byte, then the names of
// kNameSize bytes each with nothing between them. The path starts at the root each time, so the
// result does not depend on the directory that was current before. The result code goes back
// unchanged, for ChangeTo to throw on and IsDirectory to test.
int16_t FileDevice::ChangeDirectory(const std::vector<DeviceName> &dirs) {
    uint8_t path[ZUMF_DIRECTORY_PATH_SIZE] = {0};
    path[ZUMF_DIRECTORY_PATH_COUNT] = static_cast<uint8_t>(dirs.size());
    path[ZUMF_DIRECTORY_PATH_REFERENCE] = kReferenceRoot;
    for (size_t i = 0; i < dirs.size(); ++i)
        for (size_t k = 0; k < kNameSize; ++k) path[ZUMF_DIRECTORY_PATH_NAMES + kNameSize * i + k] = dirs[i].name[k];
    return QXChangeDirectory(handle(), state(), 0, path);
}

// Does nothing on a device that is not EPROM or when a job is already open, so it may be called
// more than once in a session. The writes that follow are gathered in the job and reach the device
// in FinishWrites.
void FileDevice::BeginWrites() {
    if (!eprom() || job_) return;
    int16_t r = QXCreateProgramJob(handle(), state());
    if (r != 1) throw FileFailure(r, "QXCreateProgramJob", "device " + RomHex(rom_));
    job_ = true;
}

// Programs the open job and returns how many pages it had to program, or 0 without a job. On
// failure it throws with the counts attached, because pages that were already programmed cannot be
// taken back.
int FileDevice::FinishWrites(Output &out) {
    if (!job_) return 0;
    const int pages = PendingPages(state());
    // The job clears records as it goes, so the pending pages are noted beforehand. Comparing them
    // with the records afterwards gives the number really programmed: 5 pending before and 2 of
    // them still pending after make 3.
    std::vector<bool> pending(kJobPageCount);
    for (size_t p = 0; p < kJobPageCount; ++p) pending[p] = PagePending(state(), p);
    if (StderrIsTerminal() && !out.json())
        std::cerr << "programming " << pages << (pages == 1 ? " page..." : " pages...") << std::endl;
    int16_t r;
    {
        // The braces end the life of stop directly after the job, so the earlier signal handlers
        // are back before anything is printed or thrown.
        const StopSignals stop(StopByte(state(), session_.port()));
        r = QXDoProgramJob(handle(), state());
    }
    // The job counts as over whatever the result was. Another FinishWrites then returns 0, and
    // another BeginWrites creates a new job.
    job_ = false;
    const int stopped_by = g_stop_signal;
    // A signal may come too late to stop anything. The result decides, so a complete job is
    // reported as a success with a note and not as an interruption.
    if (r == 1) {
        if (stopped_by) std::cerr << "zumf: the job was complete before the interrupt took effect" << std::endl;
        return pages;
    }
    int programmed = 0;
    for (size_t p = 0; p < kJobPageCount; ++p)
        if (pending[p] && !PagePending(state(), p)) ++programmed;
    const std::string counted = std::to_string(programmed) + (programmed == 1 ? " page" : " pages");
    std::string message;
    // An interrupt is tested first, since it explains an unfinished job even when no page was
    // programmed. After that, 0 programmed pages means that the device is unchanged, and a higher
    // number means that it holds part of the job.
    if (stopped_by) {
        message = "interrupted: " + counted + " programmed, the job was not completed; those pages are used for good";
    } else if (programmed == 0) {
        const char *why = r == ZUMF_FS_NO_SPACE    ? "the device has too few free pages for it"
                          : r == ZUMF_FS_PAGE_STUCK ? "a page of it can neither be programmed in place nor moved"
                                                    : nullptr;
        message = "device " + RomHex(rom_) + ": the program job was refused before any page was programmed" +
                  (why ? std::string(": ") + why : std::string());
    } else {
        message = "device " + RomHex(rom_) + ": " + counted +
                  " programmed, the job was not completed; those pages are used for good";
    }
    // The failure is first made from the result code and then reworded, so the new message can
    // quote the library's own text and the code is not dropped.
    Failure f = FileFailure(r, "QXDoProgramJob", "device " + RomHex(rom_));
    // A stop asked for by the signal is no library failure to quote.
    Failure g = f.Reworded(stopped_by ? message : message + " (" + f.what() + ")");
    g.extra["pages_to_program"] = pages;
    g.extra["programmed_pages"] = programmed;
    if (stopped_by) g.extra["interrupted"] = true;
    throw g;
}

// ---- Write operations -----------------------------------------------------------------------------

std::string FormatDevice(FileDevice &device) {
    int16_t r = QXFormat(device.handle(), device.state());
    if (r != 1) throw FileFailure(r, "QXFormat", "device " + RomHex(device.rom()));
    return "formatted " + RomHex(device.rom());
}

// With replace set, the existing file is replaced if there is one, and otherwise the call goes on
// to create it, so replaced tells the caller which of the two happened. The path's directory has
// to exist already, because ChangeTo throws when it does not.
std::string PutFile(FileDevice &device, const DevicePath &path, const std::vector<uint8_t> &data, bool replace,
                    bool *replaced) {
    device.ChangeTo(path.dirs);
    uint8_t entry[ZUMF_FILE_ENTRY_SIZE] = {0};
    FillEntry(entry, path.leaf);
    if (replaced) *replaced = false;
    if (replace) {
        // In one step: the old contents stay until the new ones are whole on the device.
        std::vector<uint8_t> bytes = data;
        // The library takes a pointer to writable bytes, so it gets a copy and the caller's data
        // stay untouched.
        const int16_t r =
            QXReplaceFile(device.handle(), device.state(), entry, bytes.data(), static_cast<int16_t>(bytes.size()));
        // The result is the number of bytes written, so 0 is a success too: it is what an empty
        // file gives.
        if (r >= 0) {
            if (replaced) *replaced = true;
            return "wrote " + std::to_string(r) + " bytes to " + path.Text() + " (replacing the file there)";
        }
        // Just a missing file leads on to the create path. Any other refusal ends here, so a file
        // that exists but cannot be replaced is not taken for a new one.
        if (r != ZUMF_FS_NOT_FOUND) throw FileFailure(r, "QXReplaceFile", path.Text());
        // The directory is set once more, so the create below does not depend on where the failed
        // replace left the library.
        device.ChangeTo(path.dirs);
    }
    // Filled in by the create call and passed on with a failed write, so the report can show the
    // space next to the error.
    int16_t space = 0;
    int16_t fh = QXCreateFile(device.handle(), device.state(), &space, entry);
    if (fh < 0) throw FileFailure(fh, "QXCreateFile", path.Text());
    std::vector<uint8_t> bytes = data;
    int16_t r = QXWriteFile(device.handle(), device.state(), fh, bytes.data(), static_cast<int16_t>(bytes.size()));
    if (r < 0) {
        QXCloseFile(device.handle(), device.state(), fh);  // a failed write leaves the handle created
        Failure f = FileFailure(r, "QXWriteFile", path.Text());
        f.extra["space"] = space;
        throw f;
    }
    return "wrote " + std::to_string(r) + " bytes to " + path.Text();
}

std::string RemoveFile(FileDevice &device, const DevicePath &path) {
    device.ChangeTo(path.dirs);
    uint8_t entry[ZUMF_FILE_ENTRY_SIZE] = {0};
    FillEntry(entry, path.leaf);
    int16_t r = QXDeleteFile(device.handle(), device.state(), entry);
    if (r != 1) throw FileFailure(r, "QXDeleteFile", path.Text());
    return "removed " + path.Text();
}

// Operation 0 makes a directory and 1 removes it. Both take the bare name of the leaf without an
// extension, looked up in the current directory, which is therefore set to the parent first.
static std::string DirectoryOperation(FileDevice &device, const DevicePath &path, int16_t operation) {
    // A missing parent is looked for in advance when making a directory, to name the parent in the
    // message instead of failing in ChangeTo with a general one. The root needs no check, and
    // IsDirectory would answer false for it.
    if (operation == 0 && !path.dirs.empty() && !device.IsDirectory(path.dirs)) {
        DevicePath parent;
        parent.dirs = path.dirs;
        throw Failure(kExitFailed, "cannot make " + path.Text() + ": its parent directory " + parent.Text() +
                                       " does not exist");
    }
    device.ChangeTo(path.dirs);
    uint8_t name[kNameSize];
    for (size_t i = 0; i < kNameSize; ++i) name[i] = path.leaf.name[i];
    int16_t r = QXDirectoryMR(device.handle(), device.state(), operation, name);
    if (r != 1) throw FileFailure(r, "QXDirectoryMR", path.Text());
    return (operation == 0 ? "made directory " : "removed directory ") + path.Text();
}

std::string MakeDirectory(FileDevice &device, const DevicePath &path) { return DirectoryOperation(device, path, 0); }
std::string RemoveDirectory(FileDevice &device, const DevicePath &path) { return DirectoryOperation(device, path, 1); }

// The value is parsed again for its attribute alone. Whether the entry is a file or a directory is
// already settled by the extension in path.leaf, which RunAttr chose from the same word.
std::string SetAttribute(FileDevice &device, const DevicePath &path, const std::string &value) {
    bool directory = false;
    const int attribute = ParseAttributeValue(value, &directory);
    device.ChangeTo(path.dirs);
    uint8_t entry[ZUMF_FILE_ENTRY_SIZE] = {0};
    FillEntry(entry, path.leaf);
    int16_t r = QXAttribute(device.handle(), device.state(), static_cast<int16_t>(attribute), entry);
    if (r != 1) throw FileFailure(r, "QXAttribute", path.Text());
    return path.Text() + " is now " + value;
}

// The library renames through an open handle, so the old entry is opened first and the new name
// goes in a second entry. That entry carries no directory, which is why a rename cannot move a
// file elsewhere.
std::string RenameFile(FileDevice &device, const DevicePath &path, const DeviceName &new_name) {
    device.ChangeTo(path.dirs);
    uint8_t entry[ZUMF_FILE_ENTRY_SIZE] = {0};
    FillEntry(entry, path.leaf);
    int16_t fh = QXOpenFile(device.handle(), device.state(), entry);
    if (fh < 0) throw FileFailure(fh, "QXOpenFile", path.Text());
    uint8_t renamed[ZUMF_FILE_ENTRY_SIZE] = {0};
    FillEntry(renamed, new_name);
    int16_t r = QXReNameFile(device.handle(), device.state(), fh, renamed);
    if (r != 1) {
        QXCloseFile(device.handle(), device.state(), fh);  // some refusals keep the handle open
        throw FileFailure(r, "QXReNameFile", path.Text() + " -> " + new_name.Text());
    }
    return "renamed " + path.Text() + " to " + new_name.Text();
}

// A negative at appends at the end, with mode 1 and offset 0; any other value writes at that data
// offset with mode 0, so at = 10 passes mode 0 and offset 10. A missing file is created first, and
// the returned text says so.
std::string AppendAddFile(FileDevice &device, const DevicePath &path, const std::vector<uint8_t> &data, long at) {
    if (data.empty()) throw Failure::Usage(path.Text() + ": nothing to append");
    device.ChangeTo(path.dirs);
    uint8_t entry[ZUMF_FILE_ENTRY_SIZE] = {0};
    FillEntry(entry, path.leaf);
    int16_t fh = QXOpenFile(device.handle(), device.state(), entry);
    bool created = false;
    // Creation is limited to the not-found result. Any other open failure is thrown, so a file
    // that exists but cannot be opened is not created a second time.
    if (fh == ZUMF_FS_NOT_FOUND) {
        int16_t space = 0;
        fh = QXCreateFile(device.handle(), device.state(), &space, entry);
        if (fh < 0) throw FileFailure(fh, "QXCreateFile", path.Text());
        created = true;
    } else if (fh < 0) {
        throw FileFailure(fh, "QXOpenFile", path.Text());
    }
    std::vector<uint8_t> bytes = data;
    const int16_t mode = at < 0 ? 1 : 0;
    const int16_t offset = static_cast<int16_t>(at < 0 ? 0 : at);
    int16_t r = QXWriteAddFile(device.handle(), device.state(), fh, mode, offset, bytes.data(),
                               static_cast<int16_t>(bytes.size()));
    // The handle is closed before the result is looked at, so a failed write leaves none open.
    QXCloseFile(device.handle(), device.state(), fh);
    if (r < 0) throw FileFailure(r, "QXWriteAddFile", path.Text());
    std::string done = (at < 0 ? "appended " : "wrote ") + std::to_string(r) + " bytes ";
    done += at < 0 ? "to " : "at offset " + std::to_string(at) + " of ";
    return done + (created ? "new add file " : "") + path.Text();
}

// Works from the entry alone and needs no open handle, unlike the append.
std::string SealAddFile(FileDevice &device, const DevicePath &path) {
    device.ChangeTo(path.dirs);
    uint8_t entry[ZUMF_FILE_ENTRY_SIZE] = {0};
    FillEntry(entry, path.leaf);
    int16_t r = QXTerminateAddFile(device.handle(), device.state(), entry);
    if (r != 1) throw FileFailure(r, "QXTerminateAddFile", path.Text());
    return "sealed " + path.Text();
}

// ---- Reading -----------------------------------------------------------------------------------------

namespace {

// Any attribute other than 0 gets a word, and the extension decides which: "hidden" for a
// directory, "ro" for everything else.
const char *AttributeName(const Listed &entry) {
    if (entry.attribute == kAttributeNone) return "";
    return entry.name.extension == kExtensionDirectory ? "hidden" : "ro";
}

// Looks at the first byte alone, which covers both "." and "..". A typed name cannot start with a
// dot, since ParseName splits there and is left with an empty name.
bool IsDotEntry(const uint8_t *entry) { return entry[ZUMF_FILE_ENTRY_NAME] == '.'; }

}  // namespace

std::vector<Listed> ListDirectory(FileDevice &device, const std::vector<DeviceName> &dirs,
                                  std::vector<uint8_t> *bitmap) {
    // The library keeps the position of the listing in the state buffer, so the loop below must
    // run to its end before another directory is entered. That is why the entries are collected
    // and returned as a whole.
    device.ChangeTo(dirs);
    std::vector<Listed> entries;
    uint8_t entry[ZUMF_FILE_ENTRY_SIZE] = {0};
    int16_t r = QXFirstFile(device.handle(), device.state(), entry);
    const char *call = "QXFirstFile";
    DevicePath where;
    where.dirs = dirs;
    // The first call leaves the page bitmap in the entry record, even for a directory without
    // entries. It is copied here because the same record is filled again by QXNextFile.
    if (bitmap) bitmap->assign(entry + ZUMF_FILE_ENTRY_BITMAP, entry + ZUMF_FILE_ENTRY_BITMAP + ZUMF_FILE_ENTRY_BITMAP_SIZE);
    for (int n = 0; r > 0; ++n) {
        // A damaged directory can link back to itself and list its entries for ever. The limit
        // turns that into an error.
        if (n >= kMaxListed) throw Failure(kExitFailed, "directory " + where.Text() + ": listing does not end");
        if (!IsDotEntry(entry)) {
            Listed item;
            for (size_t i = 0; i < kNameSize; ++i) item.name.name[i] = entry[ZUMF_FILE_ENTRY_NAME + i];
            item.name.extension = entry[ZUMF_FILE_ENTRY_EXTENSION];
            item.start_page = entry[ZUMF_FILE_ENTRY_START_PAGE];
            item.pages = entry[ZUMF_FILE_ENTRY_PAGES];
            item.attribute = entry[ZUMF_FILE_ENTRY_ATTRIBUTE];
            entries.push_back(item);
        }
        // The name of the call is kept beside its result, so a failure after the loop is reported
        // under the call that really failed.
        r = QXNextFile(device.handle(), device.state(), entry);
        call = "QXNextFile";
        if (r == ZUMF_FILE_ENTRY_RETURNED) break;  // it started over: the listing had ended
    }
    if (r < 0) throw FileFailure(r, call, "directory " + where.Text());
    return entries;
}

namespace {

// Applies the same character rule as ParseName does to typed bytes, here to a stored or escaped
// name. The space is in the punctuation list, so a padded name passes.
bool LibraryTakesName(const DeviceName &name) {
    for (uint8_t byte : name.name)
        if (byte >= 0x80 || !(std::isalnum(byte) || std::strchr(kNamePunctuation, static_cast<char>(byte))))
            return false;
    return true;
}

// A stored name that the library's name check refuses (a damaged or foreign image) cannot be
// opened: such a plain file is read along its page chain from the start page its entry lists.
std::vector<uint8_t> ReadChainOfEntry(FileDevice &device, const DevicePath &path) {
    const Listed *found = nullptr;
    const std::vector<Listed> entries = ListDirectory(device, path.dirs);
    // The letters are compared without case, because a typed name was upper-cased while the stored
    // bytes may be lower case. The extension has to match exactly.
    for (const Listed &e : entries)
        if (e.name.extension == path.leaf.extension &&
            std::equal(e.name.name.begin(), e.name.name.end(), path.leaf.name.begin(),
                       [](uint8_t a, uint8_t b) { return std::toupper(a) == std::toupper(b); }))
            found = &e;
    if (!found) throw FileFailure(ZUMF_FS_NOT_FOUND, "QXOpenFile", path.Text());
    std::vector<uint8_t> bytes;
    int page = found->start_page;
    // A chain without a loop cannot visit more pages than a device has, so reaching the limit
    // means that the chain runs in a circle.
    for (int visited = 0; visited < kMaxPages; ++visited) {
        uint8_t packet[kReadCapacity] = {0};
        int16_t r = QXReadPacket(device.handle(), device.state(), static_cast<int16_t>(page), packet,
                                 static_cast<int16_t>(sizeof packet));
        // A redirected page returns the number of the page that replaces it in its first byte. The
        // hops are limited as well, so two pages that point at each other do not hang the read.
        for (int hops = 0; r == ZUMF_TP_REDIRECTED && hops < kMaxPages; ++hops)
            r = QXReadPacket(device.handle(), device.state(), packet[0], packet, static_cast<int16_t>(sizeof packet));
        if (r < 0) throw Failure::Result(r, ZUMF_LAYER_TRANSPORT, "QXReadPacket", path.Text() + " page " + std::to_string(page));
        // An empty packet has no link byte, and the index r - 1 below would lie before the start
        // of the buffer.
        if (r == 0) throw FileFailure(ZUMF_FS_DAMAGED, "QXReadPacket", path.Text() + " page " + std::to_string(page));
        // The last byte of a packet is the number of the next page and the bytes before it are
        // data. A full packet of 29 bytes adds 28 bytes and one link; a packet of 1 byte adds
        // nothing. A link of 0 ends the file.
        bytes.insert(bytes.end(), packet, packet + r - 1);
        page = packet[r - 1];
        if (page == 0) return bytes;
    }
    throw FileFailure(ZUMF_FS_DAMAGED, "QXReadPacket", path.Text() + ": the page chain does not end");
}

}  // namespace

// Returns the file's data and, for a counter or SHA file, hands the bytes that follow them to
// device_bytes. For other extensions device_bytes is left as it was, and a null pointer means that
// the caller does not want them.
std::vector<uint8_t> ReadDeviceFile(FileDevice &device, const DevicePath &path, std::vector<uint8_t> *device_bytes) {
    device.ChangeTo(path.dirs);
    uint8_t entry[ZUMF_FILE_ENTRY_SIZE] = {0};
    FillEntry(entry, path.leaf);
    int16_t fh = QXOpenFile(device.handle(), device.state(), entry);
    // The walk along the page chain needs all three conditions: the library refused the name, the
    // extension is below 100, so the pages hold plain data, and the name really breaks the
    // character rule. Any other refusal is reported as usual.
    if (fh == ZUMF_FS_BAD_NAME && path.leaf.extension < kExtensionAddFile && !LibraryTakesName(path.leaf))
        return ReadChainOfEntry(device, path);
    if (fh < 0) throw FileFailure(fh, "QXOpenFile", path.Text());
    std::vector<uint8_t> buffer(kReadCapacity, 0);
    int16_t r = QXReadFile(device.handle(), device.state(), fh, buffer.data(), static_cast<int16_t>(buffer.size()));
    QXCloseFile(device.handle(), device.state(), fh);
    if (r < 0) throw FileFailure(r, "QXReadFile", path.Text());
    size_t length = static_cast<size_t>(r);
    // The result counts the data alone, and the device bytes lie directly behind them in the
    // buffer: with r = 32 they are bytes 32 to 39. The upper end is held inside the buffer.
    if (device_bytes && (path.leaf.extension == kExtensionCounterFile || path.leaf.extension == kExtensionShaFile))
        device_bytes->assign(buffer.begin() + static_cast<long>(length),
                             buffer.begin() + static_cast<long>(std::min(length + kDeviceExtraBytes, buffer.size())));
    // An add file reads as whole pages; its data end at the last byte that is not erased.
    if (path.leaf.extension == kExtensionAddFile)
        while (length > 0 && buffer[length - 1] == kErasedByte) --length;
    buffer.resize(length);
    return buffer;
}

namespace {

// One set of arguments for all the file commands. The field third is whatever follows PATH: the
// host file for put and append, the value for attr, the new name for mv. at_opt is set for append
// alone, where its count tells a missing --at from one that was given.
struct FileArgs {
    std::string rom, path, third, at;
    bool long_list = false, recursive = false, force = false;
    CLI::Option *at_opt = nullptr;
};

// Finishes the listing of one directory before it goes into the subdirectories, since each of them
// becomes the library's current directory in turn. The JSON path holds the full prefix in every
// case, while the text output shows it when show_paths is set.
void ListTree(FileDevice &device, Output &out, const std::vector<DeviceName> &dirs, const FileArgs &args,
              bool show_paths) {
    const std::vector<Listed> entries = ListDirectory(device, dirs);
    std::vector<std::vector<DeviceName>> subdirs;
    DevicePath here;
    here.dirs = dirs;
    const std::string prefix = dirs.empty() ? "" : here.Text();
    for (const Listed &e : entries) {
        const std::string shown = (show_paths ? prefix : "") + e.name.Text();
        Json item = {{"path", prefix + e.name.Text()},
                     {"name", NameText(e.name.name.data())},
                     {"extension", e.name.extension},
                     {"directory", e.name.extension == kExtensionDirectory},
                     {"start_page", e.start_page},
                     {"pages", e.pages},
                     {"attribute", e.attribute}};
        out.result()["entries"].push_back(item);
        if (args.long_list) {
            char line[160];
            const std::string size = e.name.extension == kExtensionDirectory ? "directory"
                                                                              : std::to_string(e.pages) + " pages";
            std::snprintf(line, sizeof line, "%-6s %-9s  start %3d  %s", AttributeName(e), size.c_str(), e.start_page,
                          shown.c_str());
            out.Text(line);
        } else {
            out.Text(shown);
        }
        if (e.name.extension == kExtensionDirectory) {
            std::vector<DeviceName> sub = dirs;
            sub.push_back(e.name);
            subdirs.push_back(sub);
        }
    }
    if (!args.recursive) return;
    for (const auto &sub : subdirs) {
        // A directory at the deepest level is listed as an entry, but one that lies too deep for
        // ChangeDirectory's path buffer is not entered.
        if (sub.size() > ZUMF_DIRECTORY_MAX_DEPTH) continue;  // no deeper than a path can name
        ListTree(device, out, sub, args, true);
    }
}

// The path is parsed before the device is opened, so a mistyped path is reported without using the
// port. The commands below keep to the same order. An empty path lists the root.
void RunLs(const Context &ctx, Output &out, const FileArgs &args) {
    const DevicePath path = ParseDirectoryPath(args.path);
    FileDevice device(ctx, args.rom);
    out.result()["rom"] = RomHex(device.rom());
    out.result()["path"] = path.Text();
    out.result()["entries"] = Json::array();
    device.Explained(true, [&] { ListTree(device, out, path.dirs, args, args.recursive); });
}

void CatFile(FileDevice &device, Output &out, const DevicePath &path);

// A cat of a name without extension: a directory by that name gets its own message.
[[noreturn]] void CatWithoutExtension(const Context &ctx, const FileArgs &args, const Failure &usage) {
    // The missing extension is a usage error unless the whole path names a directory on the
    // device. If it does not even parse as directories, the device is not opened and the first
    // error stands.
    DevicePath dir;
    try {
        dir = ParseDirectoryPath(args.path);
    } catch (const Failure &) {
        throw usage;
    }
    FileDevice device(ctx, args.rom);
    if (device.IsDirectory(dir.dirs)) throw Failure(kExitFailed, args.path + " is a directory");
    throw usage;
}

void RunCat(const Context &ctx, Output &out, const FileArgs &args) {
    DevicePath path;
    try {
        path = ParsePath(args.path, PathKind::kFile);
    } catch (const Failure &usage) {
        // A path with a dot somewhere failed for another reason, such as a bad extension, and
        // keeps its own message. The helper called next does not return, so path is filled in
        // whenever the code below is reached.
        if (args.path.find('.') != std::string::npos) throw;
        CatWithoutExtension(ctx, args, usage);
    }
    FileDevice device(ctx, args.rom);
    out.result()["rom"] = RomHex(device.rom());
    out.result()["path"] = path.Text();
    device.Explained(true, [&] { CatFile(device, out, path); });
}

// In text mode the raw bytes go to standard output with no line break added, so the output can be
// redirected into an identical file. In JSON mode they appear as hex in the result instead.
void CatFile(FileDevice &device, Output &out, const DevicePath &path) {
    std::vector<uint8_t> device_bytes;
    const std::vector<uint8_t> data = ReadDeviceFile(device, path, &device_bytes);
    if (!device_bytes.empty()) out.result()["device_bytes"] = Hex(device_bytes);
    out.result()["length"] = data.size();
    out.result()["data"] = Hex(data);
    if (!out.json()) {
        // Cleared so that a value found after the flush belongs to this write and not to an
        // earlier call.
        errno = 0;
        std::cout.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
        std::cout.flush();
        NoteStdoutState();
    }
}

// An empty root lists no entry, and QXFirstFile then reports no failure of the bitmap read that
// fills the record: a file creation (a handle only, nothing written) reads the bitmap again and
// names its damage with the file layer's code. EPROM devices take it inside a program job, never
// programmed here.
void CheckBitmapReadable(FileDevice &device) {
    device.BeginWrites();
    uint8_t entry[ZUMF_FILE_ENTRY_SIZE] = {0};
    // The callers come here when the root lists no entries, so this name does not meet a stored
    // file.
    FillEntry(entry, ParseName("DF.0", PathKind::kFile));
    int16_t space = 0;
    const int16_t fh = QXCreateFile(device.handle(), device.state(), &space, entry);
    if (fh < 0) throw FileFailure(fh, "QXCreateFile", "the page bitmap");
    QXCloseFile(device.handle(), device.state(), fh);
}

}  // namespace

// Walked the way the file writer walks it, following EPROM redirections.
bool DirectoryFull(FileDevice &device, int first_page) {
    // 28 bytes of entries, four of 7 bytes each, plus the link byte: a directory page of this
    // length has no room for another entry.
    constexpr int16_t kFullDirectoryPacket = 29;
    constexpr int kReadTries = 4;
    int page = first_page;
    for (int steps = 0; steps <= kMaxPages; ++steps) {
        uint8_t packet[kReadCapacity] = {0};
        int16_t r = ZUMF_TP_FAILED;
        // Each page gets up to four tries, and the device is selected again before each one,
        // because a failed read can leave it unselected.
        for (int tries = 0; tries < kReadTries && r < 0; ++tries) {
            device.session().Select(device.rom());
            r = QXReadPacket(device.handle(), device.state(), static_cast<int16_t>(page), packet,
                             static_cast<int16_t>(sizeof packet));
            for (int hops = 0; r == ZUMF_TP_REDIRECTED && hops < kMaxPages; ++hops)
                r = QXReadPacket(device.handle(), device.state(), packet[0], packet, static_cast<int16_t>(sizeof packet));
        }
        if (r < 0)
            throw Failure::Result(r, ZUMF_LAYER_TRANSPORT, "QXReadPacket", "root directory page " + std::to_string(page));
        const int next = r > 0 ? packet[r - 1] : 0;
        // The walk ends at a page that is short or has no next page. A first page with 29 bytes
        // and link 5 leads to page 5; 15 bytes there mean two entries and room for more, so the
        // answer is false. With 29 bytes and link 0 it is true. An empty packet counts as not
        // full.
        if (r < kFullDirectoryPacket || next == 0) return r == kFullDirectoryPacket;
        page = next;
    }
    throw Failure(kExitFailed, "device " + RomHex(device.rom()) + ": the directory's page chain does not end");
}

// Gives the largest number of data bytes a new file in dirs could hold, capped at kMaxDataLength.
// With new_entry set, a full directory costs one page for its extension, and an EPROM device costs
// one more for its job. Ten free pages on an EPROM device with a full directory leave 8 * 28 = 224
// bytes.
long NewFileRoom(FileDevice &device, const std::vector<DeviceName> &dirs, bool new_entry) {
    std::vector<uint8_t> bitmap;
    if (ListDirectory(device, {}, &bitmap).empty()) CheckBitmapReadable(device);
    const int pages = std::min(device.family().pages, kMaxPages);
    int free_pages = 0;
    // A clear bit means a free page. Page p is bit p % 8 of byte p / 8, so page 10 is bit 2 of
    // byte 1.
    for (int p = 0; p < pages; ++p)
        if (!(bitmap[static_cast<size_t>(p / 8)] & (1u << (p % 8)))) ++free_pages;
    if (new_entry) {
        int first_page = 0;
        if (!dirs.empty()) {
            // The start page of a directory is found in its parent's listing. The root has no
            // parent and starts at page 0.
            const std::vector<DeviceName> parent(dirs.begin(), dirs.end() - 1);
            for (const Listed &e : ListDirectory(device, parent))
                if (e.name.extension == kExtensionDirectory &&
                    std::equal(e.name.name.begin(), e.name.name.end(), dirs.back().name.begin(),
                               [](uint8_t a, uint8_t b) { return std::toupper(a) == b; }))
                    first_page = e.start_page;
        }
        if (DirectoryFull(device, first_page)) --free_pages;
    }
    if (device.eprom()) --free_pages;
    const long bytes = static_cast<long>(kBytesPerPage) * std::max(free_pages, 0);
    return std::min(bytes, static_cast<long>(kMaxDataLength));
}

namespace {

void RunDf(const Context &ctx, Output &out, const FileArgs &args) {
    FileDevice device(ctx, args.rom);
    device.Explained(true, [&] {
        std::vector<uint8_t> bitmap;
        if (ListDirectory(device, {}, &bitmap).empty()) CheckBitmapReadable(device);
        const int pages = device.family().pages;
        // The bitmap is read by page number below, so a family without a usable page count has to
        // be turned away before that.
        if (device.family().result != 1 || pages <= 0 || pages > kMaxPages)
            throw Failure(kExitFailed, "device " + RomHex(device.rom()) + ": no file structure for this family");
        int used = 0;
        for (int p = 0; p < pages; ++p)
            if (bitmap[static_cast<size_t>(p / 8)] & (1u << (p % 8))) ++used;
        const int free_pages = pages - used;
        // Counts all the free pages, while the largest new file loses the pages its directory and
        // job need. With 5 free pages, a full root directory and an EPROM device, this is 140
        // bytes but the largest file is 3 * 28 = 84.
        const int free_bytes = kBytesPerPage * free_pages;
        // As the file writer decides: the file's pages, plus a directory page when the last one is
        // full; on EPROM devices the program job also needs a page to move the rewritten directory
        // page to.
        int file_pages = free_pages - (DirectoryFull(device, 0) ? 1 : 0) - (device.eprom() ? 1 : 0);
        // The deductions can exceed the free pages on a full device, and a negative size must not
        // be printed.
        if (file_pages < 0) file_pages = 0;
        const int largest = kBytesPerPage * file_pages;
        out.result()["rom"] = RomHex(device.rom());
        out.result()["pages"] = pages;
        out.result()["used_pages"] = used;
        out.result()["free_pages"] = free_pages;
        out.result()["free_bytes"] = free_bytes;
        out.result()["largest_new_file"] = largest;
        out.Text(std::to_string(pages) + " pages, " + std::to_string(used) + " used, " + std::to_string(free_pages) +
                 " free");
        out.Text(std::to_string(free_bytes) + " bytes free (" + std::to_string(kBytesPerPage) +
                 " per free page in the bitmap); " +
                 (file_pages > 0 ? "a new file in the root may hold up to " + std::to_string(largest) + " bytes"
                                 : std::string("no new file fits in the root")));
    });
}

// A write command: parses everything first, then one device session with a program job on EPROM.
void RunWrite(const Context &ctx, Output &out, const std::string &rom,
              const std::function<std::string(FileDevice &)> &operation, bool needs_structure = true) {
    // The order matters: the job is opened, the operation fills it, FinishWrites programs it, and
    // the session is checked last. On an EPROM device a successful operation means just that the
    // job holds the change, so its text is kept in done and printed after all the steps have
    // passed.
    FileDevice device(ctx, rom);
    out.result()["rom"] = RomHex(device.rom());
    std::string done;
    int pages = 0;
    device.Explained(needs_structure, [&] {
        device.BeginWrites();
        done = operation(device);
        pages = device.FinishWrites(out);
        device.session().CheckSaved();
    });
    if (device.eprom()) out.result()["programmed_pages"] = pages;
    out.Text(done);
}

using Runner = void (*)(const Context &, Output &, const FileArgs &);

// Parsing the command line does not run the command; the callback stores it in ctx.run for later.
// The lambdas hold args by shared pointer, which keeps the parsed values alive after
// AddFileCommands returns, but they refer to ctx directly, so ctx has to outlive them. ROM is
// added first and is therefore the first positional argument.
CLI::App *Command(CLI::App &app, Context &ctx, const char *name, const char *help,
                  const std::shared_ptr<FileArgs> &args, Runner run) {
    CLI::App *sub = app.add_subcommand(name, help);
    sub->add_option("ROM", args->rom, "Registration number, 16 hex digits, family code first")->required();
    sub->callback([&ctx, args, run] { ctx.run = [&ctx, args, run](Output &out) { run(ctx, out, *args); }; });
    return sub;
}

void RunFormat(const Context &ctx, Output &out, const FileArgs &args) {
    // The last argument says that no file structure is needed, since a device about to be
    // formatted may not have one yet.
    RunWrite(ctx, out, args.rom, [](FileDevice &d) { return FormatDevice(d); }, false);
    out.result()["formatted"] = true;
}

// The common end of the put command line and PutCommand, which differ in where the data come from.
// The key replaced appears in the result when force is set, because without it an existing file is
// not replaced.
void RunPutData(const Context &ctx, Output &out, const std::string &rom, const std::string &path_text,
                const std::vector<uint8_t> &data, bool force = false) {
    const DevicePath path = ParsePath(path_text, PathKind::kFile);
    out.result()["path"] = path.Text();
    out.result()["length"] = data.size();
    bool replaced = false;
    RunWrite(ctx, out, rom, [&](FileDevice &d) { return PutFile(d, path, data, force, &replaced); });
    if (force) out.result()["replaced"] = replaced;
}

void RunPut(const Context &ctx, Output &out, const FileArgs &args) {
    ParsePath(args.path, PathKind::kFile);  // a bad name is told before stdin is read
    RunPutData(ctx, out, args.rom, args.path, ReadHostFile(args.third.empty() ? "-" : args.third), args.force);
}

void RunRm(const Context &ctx, Output &out, const FileArgs &args) {
    const DevicePath path = ParsePath(args.path, PathKind::kFile);
    out.result()["path"] = path.Text();
    RunWrite(ctx, out, args.rom, [&](FileDevice &d) { return RemoveFile(d, path); });
}

void RunMkdir(const Context &ctx, Output &out, const FileArgs &args) {
    const DevicePath path = ParsePath(args.path, PathKind::kDirectory);
    out.result()["path"] = path.Text();
    RunWrite(ctx, out, args.rom, [&](FileDevice &d) { return MakeDirectory(d, path); });
}

void RunRmdir(const Context &ctx, Output &out, const FileArgs &args) {
    const DevicePath path = ParsePath(args.path, PathKind::kDirectory);
    out.result()["path"] = path.Text();
    RunWrite(ctx, out, args.rom, [&](FileDevice &d) { return RemoveDirectory(d, path); });
}

void RunAttr(const Context &ctx, Output &out, const FileArgs &args) {
    bool directory = false;
    // The value is read before the path because it decides how the path is parsed: hidden and
    // visible expect a directory, ro and rw a file with an extension.
    ParseAttributeValue(args.third, &directory);
    const DevicePath path = ParsePath(args.path, directory ? PathKind::kDirectory : PathKind::kFile);
    out.result()["path"] = path.Text();
    out.result()["attribute"] = args.third;
    RunWrite(ctx, out, args.rom, [&](FileDevice &d) { return SetAttribute(d, path, args.third); });
}

void RunMv(const Context &ctx, Output &out, const FileArgs &args) {
    const DevicePath path = ParsePath(args.path, PathKind::kFile);
    // ParseName knows nothing of directories and would complain about the character, so a slash
    // gets this clearer message first.
    if (args.third.find('/') != std::string::npos)
        throw Failure::Usage("mv: the new name stays in the same directory (NAME.EXT, no '/')");
    const DeviceName new_name = ParseName(args.third, PathKind::kFile);
    out.result()["path"] = path.Text();
    out.result()["new_name"] = new_name.Text();
    RunWrite(ctx, out, args.rom, [&](FileDevice &d) { return RenameFile(d, path, new_name); });
}

void RunAppend(const Context &ctx, Output &out, const FileArgs &args) {
    const DevicePath path = ParsePath(args.path, PathKind::kAddFile);
    // Asks whether the option was given, not what it holds, so --at 0 writes at the start while a
    // missing --at becomes -1 and appends.
    const long at = args.at_opt->count() ? ParseNumber(args.at, 0, static_cast<long>(kMaxDataLength), "--at") : -1;
    const std::vector<uint8_t> data = ReadHostFile(args.third.empty() ? "-" : args.third);
    // Checked here as well as in AppendAddFile, so that empty input ends the command before the
    // device is opened.
    if (data.empty()) throw Failure::Usage("append: no bytes to write");
    out.result()["path"] = path.Text();
    out.result()["length"] = data.size();
    out.result()["at"] = at < 0 ? Json(nullptr) : Json(at);
    RunWrite(ctx, out, args.rom, [&](FileDevice &d) { return AppendAddFile(d, path, data, at); });
}

void RunSeal(const Context &ctx, Output &out, const FileArgs &args) {
    const DevicePath path = ParsePath(args.path, PathKind::kAddFile);
    out.result()["path"] = path.Text();
    RunWrite(ctx, out, args.rom, [&](FileDevice &d) { return SealAddFile(d, path); });
}

// Builds the arguments for the calls below, which come without a command line. at_opt stays null,
// so the result must not be passed to RunAppend, which asks that option for its count.
FileArgs Args(const std::string &rom, const std::string &path = "", const std::string &third = "") {
    FileArgs args;
    args.rom = rom;
    args.path = path;
    args.third = third;
    return args;
}

}  // namespace

// The functions from here on run the same code as the command line, with the same parsing, checks
// and results, for callers that already hold the values. The long form of the listing is not
// offered here, and an empty dir means the root.
void LsCommand(const Context &ctx, Output &out, const std::string &rom, const std::string &dir, bool recursive) {
    FileArgs args = Args(rom, dir);
    args.recursive = recursive;
    RunLs(ctx, out, args);
}

void CatCommand(const Context &ctx, Output &out, const std::string &rom, const std::string &path) {
    RunCat(ctx, out, Args(rom, path));
}

void DfCommand(const Context &ctx, Output &out, const std::string &rom) { RunDf(ctx, out, Args(rom)); }

// The data are already in memory, so no host file is read, and the size limit that ReadHostFile
// applies is not checked on this way.
void PutCommand(const Context &ctx, Output &out, const std::string &rom, const std::string &path,
                const std::vector<uint8_t> &data, bool replace) {
    RunPutData(ctx, out, rom, path, data, replace);
}

void RmCommand(const Context &ctx, Output &out, const std::string &rom, const std::string &path) {
    RunRm(ctx, out, Args(rom, path));
}

void MkdirCommand(const Context &ctx, Output &out, const std::string &rom, const std::string &path) {
    RunMkdir(ctx, out, Args(rom, path));
}

void RmdirCommand(const Context &ctx, Output &out, const std::string &rom, const std::string &path) {
    RunRmdir(ctx, out, Args(rom, path));
}

void MvCommand(const Context &ctx, Output &out, const std::string &rom, const std::string &path,
               const std::string &new_name) {
    RunMv(ctx, out, Args(rom, path, new_name));
}

void AddFileCommands(CLI::App &app, Context &ctx) {
    const char *eprom_note = " (EPROM devices: inside a program job the tool creates and programs)";
    // The option keeps a reference to args.path and writes to it when the command line is parsed.
    // The FileArgs must therefore still exist at that time, which the pointer stored in the
    // command's callback ensures.
    auto path_option = [](CLI::App *sub, FileArgs &args, const char *help, bool required = true) {
        CLI::Option *o = sub->add_option("PATH", args.path, help);
        if (required) o->required();
    };

    // Each command gets a FileArgs of its own. Assigning a new one to a leaves the earlier one
    // alive in its command's callback, so the options of two commands do not write to the same
    // fields.
    auto a = std::make_shared<FileArgs>();
    Command(app, ctx, "format", (std::string("Give the device an empty root directory") + eprom_note).c_str(), a,
            RunFormat);

    a = std::make_shared<FileArgs>();
    CLI::App *ls = Command(app, ctx, "ls", "List a directory (default the root): DIR1/DIR2", a, RunLs);
    // Optional here and required in the other commands: left out, it stays empty and means the
    // root.
    path_option(ls, *a, "Directory path, DIR1/DIR2", false);
    ls->add_flag("-l", a->long_list, "Attribute, size in pages and start page of every entry");
    ls->add_flag("-R", a->recursive, "List the subdirectories too");

    a = std::make_shared<FileArgs>();
    path_option(Command(app, ctx, "cat", "Write a file's bytes to stdout", a, RunCat), *a, "DIR/NAME.EXT");

    a = std::make_shared<FileArgs>();
    CLI::App *put = Command(app, ctx, "put", (std::string("Write a new file from FILE or stdin") + eprom_note).c_str(),
                            a, RunPut);
    // PATH is added before FILE because positional arguments are filled in the order in which they
    // are added. The same holds for VALUE, NEWNAME and the host file of append.
    path_option(put, *a, "DIR/NAME.EXT: name up to 4 characters, extension 0-102");
    put->add_option("FILE", a->third, "Host file, or - for stdin (the default)");
    put->add_flag("--force,-f", a->force,
                  "Replace a file of that name in one step: until the new contents are whole on the device the "
                  "old ones stay (room for both is needed)");

    a = std::make_shared<FileArgs>();
    path_option(Command(app, ctx, "rm", (std::string("Delete a file") + eprom_note).c_str(), a, RunRm), *a,
                "DIR/NAME.EXT");

    a = std::make_shared<FileArgs>();
    path_option(Command(app, ctx, "mkdir", (std::string("Make a directory") + eprom_note).c_str(), a, RunMkdir), *a,
                "DIR1/NEW");

    a = std::make_shared<FileArgs>();
    path_option(Command(app, ctx, "rmdir", (std::string("Remove an empty directory") + eprom_note).c_str(), a,
                        RunRmdir),
                *a, "DIR1/OLD");

    a = std::make_shared<FileArgs>();
    CLI::App *attr = Command(app, ctx, "attr", "Set a file read-only (ro) or writable (rw), a directory hidden or visible",
                             a, RunAttr);
    path_option(attr, *a, "DIR/NAME.EXT, or DIR1/DIR for hidden and visible");
    attr->add_option("VALUE", a->third, "ro, rw, hidden or visible")->required();

    a = std::make_shared<FileArgs>();
    CLI::App *mv = Command(app, ctx, "mv", "Rename a file within its directory", a, RunMv);
    path_option(mv, *a, "DIR/NAME.EXT");
    mv->add_option("NEWNAME", a->third, "New NAME.EXT")->required();

    a = std::make_shared<FileArgs>();
    Command(app, ctx, "df",
            "Free space: 28 bytes per page that the device's page bitmap (as a root listing reports it) shows free",
            a, RunDf);

    a = std::make_shared<FileArgs>();
    CLI::App *append = Command(app, ctx, "append",
                               "Extend an add file (extension 100, EPROM devices), making it when missing", a,
                               RunAppend);
    path_option(append, *a, "DIR/NAME or DIR/NAME.100");
    append->add_option("FILE", a->third, "Host file, or - for stdin (the default)");
    // The callback already holds the same FileArgs, so setting the pointer after Command was
    // called still reaches RunAppend. The offset is kept as text and turned into a number there,
    // where its range is checked.
    a->at_opt = append->add_option("--at", a->at, "Write at this data offset instead (bytes combine by AND)")
                    ->type_name("OFFSET");

    a = std::make_shared<FileArgs>();
    path_option(Command(app, ctx, "seal", "Terminate an add file: it then reads like any file and grows no more", a,
                        RunSeal),
                *a, "DIR/NAME or DIR/NAME.100");
}

}  // namespace zumf_tool
