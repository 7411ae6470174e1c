// SPDX-License-Identifier: MIT
// The files a driver name stands for on POSIX, in the order the loader tries them. A name with a
// '/' is used as given. A bare Windows-style name "NAME.DLL" becomes "libname.so", found through
// the loader's own search (which never includes the current directory), then beside
// libzumf32.so, then in the private plugin folder zumf32/ beside it (where the simulator drivers
// are installed). Other bare names go to the loader's search unchanged.
//
// Standard library only: the library's module loader and the zumf tool (which names the files
// tried when a driver does not load) share it.
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace zumf::platform {

constexpr const char *kPluginFolder = "zumf32/";

// "QXDRV1.DLL" -> "libqxdrv1.so"; empty when the name is not of that form.
inline std::string SharedObjectName(const char *name) {
    static constexpr char kWindowsSuffix[] = ".dll";
    const size_t length = std::strlen(name);
    const size_t suffix = sizeof kWindowsSuffix - 1;
    if (length <= suffix || std::strchr(name, '\\') || std::strchr(name, ':')) return std::string();
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < suffix; ++i)
        if (lower(name[length - suffix + i]) != kWindowsSuffix[i]) return std::string();
    std::string result = "lib";
    for (size_t i = 0; i < length - suffix; ++i) result.push_back(lower(name[i]));
    return result + ".so";
}

// The names to pass to dlopen, in order; library_folder is the folder of libzumf32.so with a
// trailing '/', or empty when unknown. None for an empty name.
inline std::vector<std::string> ModuleCandidates(const char *name, const std::string &library_folder) {
    if (!name || !*name) return {};
    if (std::strchr(name, '/')) return {name};
    const std::string so_name = SharedObjectName(name);
    if (so_name.empty()) return {name};
    if (library_folder.empty()) return {so_name};
    return {so_name, library_folder + so_name, library_folder + kPluginFolder + so_name};
}

}  // namespace zumf::platform
