// SPDX-License-Identifier: MIT
// Driver libraries through the Win32 loader. A bare name is searched in the application's folder
// and the system folders only, never in the current directory, where anyone could plant a library.
#include "platform/win32/windows_api.h"

#include <cstring>

#include "platform/platform.h"

namespace zumf::platform {

namespace {

bool HasPath(const char *name) { return std::strpbrk(name, "\\/:") != nullptr; }

}  // namespace

Module LoadModule(const char *name) {
    if (!name || !*name) return nullptr;
    HMODULE module = HasPath(name) ? LoadLibraryA(name) : LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    return reinterpret_cast<Module>(module);
}

void *FindSymbol(Module module, const char *name) {
    if (!module || !name) return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void FreeModule(Module module) {
    if (module) FreeLibrary(static_cast<HMODULE>(module));
}

}  // namespace zumf::platform
