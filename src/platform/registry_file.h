// SPDX-License-Identifier: MIT
// Reader of registry export files (.reg text), the read-only registry of the POSIX build.
//
// Format (UTF-8, or UTF-16LE with a byte order mark as Windows regedit exports; CRLF or LF line
// ends): first line "Windows Registry Editor Version 5.00" or "REGEDIT4"; "[HIVE\path]" key lines;
// value lines "Name"="text" (REG_SZ, escapes \\ and \"), "Name"=dword:0000000c (REG_DWORD),
// "Name"=hex:01,02 (REG_BINARY), "Name"=hex(N):.. (type N), "@" for the default value and
// "Name"=- to remove a value; hex lists may continue on the next line after a trailing backslash.
// Lines starting with ';' are comments. Key and value names compare without case.
//
// Self-contained (standard library only): built as the small static library zumf32_registry_file,
// which the library and the zumf tool both link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zumf::registry_file {

constexpr uint32_t kTypeNone = 0;
constexpr uint32_t kTypeSz = 1;
constexpr uint32_t kTypeBinary = 3;
constexpr uint32_t kTypeDword = 4;

constexpr const char *kEnvironmentVariable = "ZUMF32_REGISTRY";
constexpr const char *kDefaultPath = "/etc/zumf32/registry.reg";

struct Value {
    std::string name;           // "" for the default value "@"
    uint32_t type = kTypeNone;
    std::vector<uint8_t> data;  // as stored; a REG_SZ includes its terminating zero
};

// A key of HKEY_LOCAL_MACHINE with its values; key lines naming the same key add to one entry.
struct KeyEntry {
    std::string path;  // below HKEY_LOCAL_MACHINE, without leading or trailing backslashes
    std::vector<Value> values;
};

// The HKEY_LOCAL_MACHINE part of a file, in file order. Keys of other hives are checked but not kept.
struct Document {
    std::vector<KeyEntry> keys;
};

// A line the parser ignored.
struct BadLine {
    std::string file;
    int line = 0;  // 1-based; a continued value reports its first line
    std::string reason;
    std::string text;
};

// A key as an application sees it: it exists when the file names it or one of its subkeys.
struct Key {
    bool exists = false;
    std::vector<Value> values;
};

// The file the library reads: $ZUMF32_REGISTRY, else /etc/zumf32/registry.reg.
const char *RegistryFilePath();

// The text of a file's bytes: UTF-8 (or ASCII) as it is; UTF-16LE behind its byte order mark, as
// regedit exports, converted to UTF-8.
std::string DocumentText(const std::string &bytes);

// Parses .reg text (UTF-8, or UTF-16LE with its byte order mark). Every line that does not parse is skipped and, when bad is not null, reported.
void ParseDocument(const std::string &text, const std::string &file_name, Document *doc,
                   std::vector<BadLine> *bad);

// The largest registry file read.
constexpr size_t kMaxFileSize = size_t{4} << 20;

// Reads and parses a file; false (and an empty document) when the file cannot be read, is not a
// regular file (a FIFO, a device) or is larger than kMaxFileSize (these two reported in bad).
bool ReadDocument(const char *file_name, Document *doc, std::vector<BadLine> *bad);

// Looks HKEY_LOCAL_MACHINE\<path> up in a parsed document.
Key FindKey(const Document &doc, const char *path);

// The value of a key by name, or null.
const Value *FindValue(const Key &key, const char *name);

// Case-insensitive ASCII comparison, as the registry compares names.
bool SameName(const std::string &a, const std::string &b);

}  // namespace zumf::registry_file
