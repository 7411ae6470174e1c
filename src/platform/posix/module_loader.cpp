// SPDX-License-Identifier: MIT
// Driver libraries through dlopen, tried under the names of platform/module_names.h.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "platform/module_names.h"
#include "platform/platform.h"

namespace zumf::platform {

namespace {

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
    const std::string folder = std::strchr(name, '/') ? std::string() : OwnFolder();
    for (const std::string &candidate : ModuleCandidates(name, folder))
        if (Module module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    return nullptr;
}

void *FindSymbol(Module module, const char *name) {
    if (!module || !name) return nullptr;
    return dlsym(module, name);
}

void FreeModule(Module module) {
    if (module) dlclose(module);
}

}  // namespace zumf::platform
