// SPDX-License-Identifier: MIT
#include "driver_diagnosis.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "common.h"
#include "module_names.h"
#include "registry_file.h"
#include "zumf32_driver.h"

namespace zumf_tool {

namespace {

namespace reg = zumf::registry_file;

const char kPortKey[] = "Software\\Quentrel\\Zemble ORNA\\3.00";
// The same key as kPortKey, spelled as a section line of the registry file and used for messages
// alone. Lookups go through kPortKey, so a change to one needs the same change to the other.
const char kPortKeyLine[] = "[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]";
constexpr int kPortTypes = 16;
// The library's built-in names, for the types that have one.
constexpr int kFirstDefaultType = 1, kLastDefaultType = 6;

#define ZUMF_REQUIRED_NAME_REQUIRED(name) "QX" #name,
#define ZUMF_REQUIRED_NAME_OPTIONAL(name)
#define ZUMF_REQUIRED_NAME_FALLBACK(name)
#define ZUMF_REQUIRED_NAME_UNUSED(name)
// The kind column of the driver entry list picks one of the four helpers above by token pasting.
// Just the REQUIRED helper leaves something behind, a quoted name with its comma, so an entry Foo
// of that kind adds "QXFoo" to the array and the other kinds add nothing.
#define ZUMF_REQUIRED_NAME(slot, id, name, kind, missing) ZUMF_REQUIRED_NAME_##kind(name)
const char *const kRequiredEntries[] = {ZUMF_DRIVER_ENTRIES(ZUMF_REQUIRED_NAME)};
#undef ZUMF_REQUIRED_NAME

#ifndef _WIN32
// Where the registry file's name comes from (Windows has its registry instead).
std::string FileOrigin() {
    const char *named = std::getenv(reg::kEnvironmentVariable);
    return named && *named ? std::string("named by $") + reg::kEnvironmentVariable
                           : std::string("the default; $") + reg::kEnvironmentVariable + " names another";
}
#endif

struct DriverName {
    std::string name;    // empty: the type has none
    std::string origin;  // where the name comes from
};

// Reads the registry file anew on each call. A non-empty text value wins; an unreadable file, a
// missing value, another value type or an empty text all fall through to the built-in names.
// Without a TYPEn line, type 2 gives QXDRV2.DLL, while type 9 gives an empty name whose origin
// says why.
DriverName NameOf(int port_type) {
    DriverName d;
    const std::string path = reg::RegistryFilePath();
    const std::string value = "TYPE" + std::to_string(port_type);
    reg::Document doc;
    if (reg::ReadDocument(path.c_str(), &doc, nullptr)) {
        const reg::Key key = reg::FindKey(doc, kPortKey);
        const reg::Value *v = reg::FindValue(key, value.c_str());
        if (v && v->type == reg::kTypeSz) {
            std::string text(v->data.begin(), v->data.end());
            // The stored bytes can include the terminating zero, which must not end up in a file
            // name. Without a zero, find gives npos and the whole text stays.
            text = text.substr(0, text.find('\0'));
            if (!text.empty()) {
                d.name = text;
                d.origin = "\"" + value + "\" in " + path;
                return d;
            }
        }
    }
    if (port_type >= kFirstDefaultType && port_type <= kLastDefaultType) {
        d.name = "QXDRV" + std::to_string(port_type) + ".DLL";
        d.origin = "the built-in name of port type " + std::to_string(port_type) + ", no \"" + value + "\" in " + path;
    } else {
        d.origin = "no \"" + value + "\" in " + path + ", and port type " + std::to_string(port_type) +
                   " has no built-in name";
    }
    return d;
}

#ifndef _WIN32
// Folder of libzumf32.so as loaded in this process, with a trailing '/'.
std::string LibraryFolder() {
    // The address of a function exported by the library leads dladdr to the file that holds it,
    // wherever the loader found it.
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&QXReadDefaultPort), &info) || !info.dli_fname) return "";
    const char *slash = std::strrchr(info.dli_fname, '/');
    return slash ? std::string(info.dli_fname, static_cast<size_t>(slash - info.dli_fname) + 1) : "";
}
#endif

}  // namespace

// The checks go from the file as a whole down to the one key, and the first that fails gives the
// message. An empty result means that none of them explains the missing port.
std::string DefaultPortProblem() {
#ifdef _WIN32
    return std::string("the registry has no key HKEY_LOCAL_MACHINE\\") + kPortKey;
#else
    const std::string path = reg::RegistryFilePath();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return "registry file " + path + " does not exist (" + FileOrigin() + ")";
    reg::Document doc;
    std::vector<reg::BadLine> bad;
    if (!reg::ReadDocument(path.c_str(), &doc, &bad)) return "registry file " + path + " cannot be read: " + std::strerror(errno);
    if (!bad.empty() && bad[0].line == 1 && doc.keys.empty())
        return path + ":1: " + bad[0].reason;
    if (!reg::FindKey(doc, kPortKey).exists) return path + " has no key " + kPortKeyLine;
    return "";
#endif
}

// Loads the driver for real and releases it again, so the driver's own load-time code runs. A port
// type outside 0 to 15 gives the same empty text as a driver that loads.
std::string DriverLoadProblem(int port_type) {
    if (port_type < 0 || port_type >= kPortTypes) return "";
    const DriverName d = NameOf(port_type);
    if (d.name.empty()) return "no driver for port type " + std::to_string(port_type) + ": " + d.origin;
    const std::string head = "driver \"" + d.name + "\" (" + d.origin + ")";
#ifdef _WIN32
    const bool has_path = d.name.find_first_of("\\/:") != std::string::npos;
    HMODULE module = has_path ? LoadLibraryA(d.name.c_str())
                              : LoadLibraryExA(d.name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!module) {
        char text[256] = {};
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0, text,
                       sizeof text, nullptr);
        std::string reason(text);
        // System messages end in a line break, which would split the sentence that the reason is
        // put into.
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
            reason.pop_back();
        return head + " did not load: " + reason;
    }
    std::string missing;
    for (const char *entry : kRequiredEntries)
        if (!GetProcAddress(module, entry)) missing += (missing.empty() ? "" : ", ") + std::string(entry);
    FreeLibrary(module);
#else
    // A bare name is also looked for beside the library; a name with a slash already says where
    // the file is, so it gets no folder.
    const std::string library_folder = d.name.find('/') == std::string::npos ? LibraryFolder() : "";
    std::string tried;
    void *module = nullptr;
    std::string file;
    for (const std::string &candidate : zumf::platform::ModuleCandidates(d.name.c_str(), library_folder)) {
        module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module) {
            file = candidate;
            break;
        }
        // dlerror hands out the latest error once and then clears it, so it is read directly after
        // each failed dlopen, before the next candidate replaces it.
        const char *reason = dlerror();
        tried += (tried.empty() ? "" : "; ") + std::string(reason ? reason : candidate + ": not loaded");
    }
    if (!module) return head + " did not load: " + tried;
    std::string missing;
    for (const char *entry : kRequiredEntries)
        if (!dlsym(module, entry)) missing += (missing.empty() ? "" : ", ") + std::string(entry);
    dlclose(module);
    if (!missing.empty()) return head + ": " + file + " lacks the required entries " + missing;
#endif
    if (!missing.empty()) return head + " lacks the required entries " + missing;
    return "";
}

// False needs proof: a file that loaded and lacks the symbol. A bad port type or a driver that
// cannot be loaded counts as having the entry, so callers do not blame a missing entry for some
// other failure.
bool DriverHasEntry(int port_type, const char *entry) {
    if (port_type < 0 || port_type >= kPortTypes) return true;
    const DriverName d = NameOf(port_type);
#ifdef _WIN32
    const bool has_path = d.name.find_first_of("\\/:") != std::string::npos;
    HMODULE module = has_path ? LoadLibraryA(d.name.c_str())
                              : LoadLibraryExA(d.name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!module) return true;
    const bool has = GetProcAddress(module, entry) != nullptr;
    FreeLibrary(module);
    return has;
#else
    const std::string library_folder = d.name.find('/') == std::string::npos ? LibraryFolder() : "";
    for (const std::string &candidate : zumf::platform::ModuleCandidates(d.name.c_str(), library_folder)) {
        // The file the library loaded is open already: this finds it without loading it again.
        void *module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        // RTLD_NOLOAD gives null for a file that is not in the process yet, hence the ordinary
        // second try. Either success adds a reference that the dlclose below gives back, which
        // leaves a handle held by the library valid. The first candidate that opens decides the
        // answer.
        if (!module) module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) continue;
        const bool has = dlsym(module, entry) != nullptr;
        dlclose(module);
        return has;
    }
    return true;
#endif
}

}  // namespace zumf_tool
