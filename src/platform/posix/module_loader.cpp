// SPDX-License-Identifier: MIT
// Driver libraries through dlopen. A name with a '/' is used as given. A bare Windows-style name
// "NAME.DLL" becomes "libname.so", found through the loader's own search (which never includes the
// current directory), then beside libzumf32.so, then in the private plugin folder zumf32/ beside it
// (where the simulator drivers are installed). Other bare names go to dlopen unchanged.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "platform/platform.h"

namespace zumf::platform {

namespace {

constexpr const char *kWindowsSuffix = ".dll";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "QXDRV1.DLL" -> "libqxdrv1.so"; empty when the name is not of that form.
std::string SharedObjectName(const char *name) {
    const size_t length = std::strlen(name);
    const size_t suffix = std::strlen(kWindowsSuffix);
    if (length <= suffix || std::strchr(name, '\\') || std::strchr(name, ':')) return std::string();
    for (size_t i = 0; i < suffix; ++i)
        if (Lower(name[length - suffix + i]) != kWindowsSuffix[i]) return std::string();
    std::string result = "lib";
    for (size_t i = 0; i < length - suffix; ++i) result.push_back(Lower(name[i]));
    return result + ".so";
}

// Folder of the file this code was loaded from (libzumf32.so), with a trailing '/'.
std::string OwnFolder() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&LoadModule), &info) || !info.dli_fname) return std::string();
    const char *slash = std::strrchr(info.dli_fname, '/');
    if (!slash) return std::string();
    return std::string(info.dli_fname, static_cast<size_t>(slash - info.dli_fname) + 1);
}

}  // namespace

Module LoadModule(const char *name) {
    // dlopen("") would hand back the main program.
    if (!name || !*name) return nullptr;
    if (std::strchr(name, '/')) return dlopen(name, RTLD_NOW | RTLD_LOCAL);
    const std::string so_name = SharedObjectName(name);
    if (so_name.empty()) return dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (Module module = dlopen(so_name.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    const std::string folder = OwnFolder();
    if (folder.empty()) return nullptr;
    if (Module module = dlopen((folder + so_name).c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    return dlopen((folder + "zumf32/" + so_name).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void *FindSymbol(Module module, const char *name) {
    if (!module || !name) return nullptr;
    return dlsym(module, name);
}

void FreeModule(Module module) {
    if (module) dlclose(module);
}

}  // namespace zumf::platform
