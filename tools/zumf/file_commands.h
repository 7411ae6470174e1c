// SPDX-License-Identifier: MIT
// The file commands' shared pieces: device paths, a device opened for file operations (with the
// program job that EPROM writes need), and the write operations that both the single commands
// and `job` run.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "session.h"

namespace zumf_tool {

constexpr int kExtensionAddFile = 100;
constexpr int kExtensionDirectory = 127;
constexpr size_t kNameSize = 4;
constexpr int kBytesPerPage = 28;  // payload of a file page
constexpr int kMaxPages = 256;
constexpr int kAttributeReadOnly = 1;
// QXWriteFile and QXWriteAddFile take a signed 16-bit length.
constexpr size_t kMaxDataLength = 32767;

// One name on the device: 4 bytes (upper case, padded with spaces) and an extension.
struct DeviceName {
    std::array<uint8_t, kNameSize> name{};
    int extension = 0;
    std::string Text() const;  // "NAME.EXT" without the padding; "NAME/" for a directory
};

// DIR1/DIR2/NAME.EXT: the directories to change to from the root, then the entry.
struct DevicePath {
    std::vector<DeviceName> dirs;
    DeviceName leaf;
    bool has_leaf = false;
    std::string Text() const;
};

// What the last component names: a file (extension required to be 0-102, default 0), a
// directory (extension 127) or an add file (extension 100, the default).
enum class PathKind { kFile, kDirectory, kAddFile };
// The components of a path, without empty ones (a/b//c/ gives a, b, c).
std::vector<std::string> SplitPath(const std::string &text);
// A path whose components are all directories (ls, the directory of an operation).
DevicePath ParseDirectoryPath(const std::string &text);
DevicePath ParsePath(const std::string &text, PathKind kind);
// Puts a name into the name and extension of a caller's file entry (ZUMF_FILE_ENTRY_SIZE bytes).
void FillEntry(uint8_t *entry, const DeviceName &name);
// NAME or NAME.EXT without directories (the new name of mv).
DeviceName ParseName(const std::string &text, PathKind kind);

// Bytes of a host file, or of standard input for "-"; longer than kMaxDataLength is refused.
std::vector<uint8_t> ReadHostFile(const std::string &path);

// A session with one device selected, for file operations.
class FileDevice {
  public:
    FileDevice(const Context &ctx, const std::string &rom_text);
    FileDevice(const FileDevice &) = delete;
    FileDevice &operator=(const FileDevice &) = delete;

    Session &session() { return session_; }
    int32_t handle() const { return session_.handle(); }
    uint8_t *state() { return session_.state(); }
    const RomCode &rom() const { return rom_; }
    const FamilyRecord &family() const { return family_; }
    // EPROM devices (memory types 2-4) are written only inside a program job.
    bool eprom() const;

    // Makes the directory the current one, from the root (QXChangeDirectory).
    void ChangeTo(const std::vector<DeviceName> &dirs);
    // The same without failing: true when the path names a directory.
    bool IsDirectory(const std::vector<DeviceName> &dirs);

    // Runs body on the device; a failure is told apart (Session::Explain) before it ends the
    // command. needs_structure: the operation works on an existing file structure.
    template <class Body>
    void Explained(bool needs_structure, Body body) {
        try {
            body();
        } catch (const Failure &f) {
            throw session_.Explain(f, rom_, needs_structure);
        }
    }

    // Before the writes: a program job on EPROM devices, nothing on the others.
    void BeginWrites();
    // After the writes: programs the job (a progress line on a terminal). Returns the pages the
    // job had to program, 0 on rewritable devices.
    int FinishWrites(Output &out);

  private:
    int16_t ChangeDirectory(const std::vector<DeviceName> &dirs);

    Session session_;
    RomCode rom_{};
    FamilyRecord family_;
    bool job_ = false;
};

// The write operations. Each changes to the path's directory first and says what it did.
std::string FormatDevice(FileDevice &device);
// replace: a file of that name gets the new contents in one step (QXReplaceFile); *replaced says
// whether there was one.
std::string PutFile(FileDevice &device, const DevicePath &path, const std::vector<uint8_t> &data,
                    bool replace = false, bool *replaced = nullptr);
std::string RemoveFile(FileDevice &device, const DevicePath &path);
std::string MakeDirectory(FileDevice &device, const DevicePath &path);
std::string RemoveDirectory(FileDevice &device, const DevicePath &path);
// value: ro, rw (files), hidden, visible (directories).
std::string SetAttribute(FileDevice &device, const DevicePath &path, const std::string &value);
std::string RenameFile(FileDevice &device, const DevicePath &path, const DeviceName &new_name);
// at < 0 appends after the end; otherwise writes at that data offset (bytes combine by AND).
std::string AppendAddFile(FileDevice &device, const DevicePath &path, const std::vector<uint8_t> &data, long at);
std::string SealAddFile(FileDevice &device, const DevicePath &path);

// A directory entry as the listing reports it.
struct Listed {
    DeviceName name;
    int start_page = 0, pages = 0, attribute = 0;
};
// The entries of a directory ("." and ".." left out). bitmap, if given, receives the page bitmap
// the listing reports.
std::vector<Listed> ListDirectory(FileDevice &device, const std::vector<DeviceName> &dirs,
                                  std::vector<uint8_t> *bitmap = nullptr);
// Whether the last page of the directory that starts at first_page is full (a 29-byte packet): a
// new entry then takes a page of its own.
bool DirectoryFull(FileDevice &device, int first_page);
// The most bytes a file written now can hold in the directory: 28 per free page, less the page a
// new entry needs when the directory's last page is full (new_entry), less the page a program job
// moves the rewritten directory page to on EPROM devices.
long NewFileRoom(FileDevice &device, const std::vector<DeviceName> &dirs, bool new_entry);
// A file's bytes (an add file's up to its last byte that is not erased). device_bytes, if given,
// receives the 8 bytes the device sends after a counter or SHA file.
std::vector<uint8_t> ReadDeviceFile(FileDevice &device, const DevicePath &path,
                                    std::vector<uint8_t> *device_bytes = nullptr);

// attr values and the library's attribute for them.
int ParseAttributeValue(const std::string &value, bool *directory);

void AddFileCommands(CLI::App &app, Context &ctx);
void AddJobCommand(CLI::App &app, Context &ctx);

}  // namespace zumf_tool
