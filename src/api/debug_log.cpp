// SPDX-License-Identifier: MIT
// The optional debug log: level and file name from the registry, opened once at attach.
#include "api/debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "api/registry_keys.h"
#include "api/registry_text.h"
#include "platform/platform.h"

namespace zumf::debug_log {

namespace {

constexpr int kMaxLevel = 9;
// Longer names than the registry size limit cannot be read and leave the default in place.
constexpr size_t kFileNameSize = kRegistryValueLimit + 1;

// Process-wide, zero at load.
int g_level;
char g_file_name[kFileNameSize];
std::FILE *g_file;

void SetDefaultFileName() {
    std::snprintf(g_file_name, sizeof g_file_name, "%s", platform::DefaultDebugLogPath());
}

// Level from the registry, 0 when absent or unusable.
int ReadLevel(platform::RegistryKey key) {
    const RegistryText value = ReadRegistryText(key, "DebugLevel");
    if (!value.read || value.type != platform::kRegSz || value.size < 1) return 0;
    const int32_t level = TextToInt(value.text);
    if (level < 0 || level > kMaxLevel) {
        std::fprintf(stderr, "ERROR, bad debug level found %s, should be a number!\n", value.text);
        return 0;
    }
    return level;
}

void ReadFileName(platform::RegistryKey key) {
    SetDefaultFileName();
    const RegistryText value = ReadRegistryText(key, "DebugFile");
    // An empty string (size 1, just its zero) is ignored like a missing value.
    if (value.read && value.type == platform::kRegSz && value.size != 0 && value.text[0] != '\0')
        std::memcpy(g_file_name, value.text, sizeof g_file_name);
}

}  // namespace

int Open() {
    if (g_level != 0) return g_level;
    platform::RegistryKey key;
    if (platform::OpenRegistryKey(kDebugKey, &key)) {
        g_level = ReadLevel(key);
        if (g_level != 0) ReadFileName(key);
        platform::CloseRegistryKey(key);
    }
    if (g_level == 0) return 0;
    const char *why = nullptr;
    g_file = platform::OpenDebugLogFile(g_file_name, &why);
    if (!g_file) {
        // The specified text, then which file and why.
        std::fprintf(stderr, "ERROR, Could not open debug file! %s: %s\n", g_file_name, why ? why : "cannot be opened");
        g_level = 0;
    }
    return g_level;
}

int Level() { return g_level; }

void Write(const char *format, ...) {
    if (!g_file) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(g_file, format, args);
    va_end(args);
    std::fflush(g_file);
}

void Close() {
    if (g_level == 0) return;
    if (g_file) {
        std::fflush(g_file);
        std::fclose(g_file);
    }
    g_file = nullptr;
    g_level = 0;
}

}  // namespace zumf::debug_log
