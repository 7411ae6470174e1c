// A checker for the registry file the library reads on POSIX (Windows registry export format).
// The library skips lines it cannot parse without a word; this names each of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zumf_tool {

struct RegistryValue {
    std::string key;   // as written, without the brackets
    std::string name;  // "" for the default value (@)
    std::string type;  // "REG_SZ", "REG_DWORD", "REG_BINARY", or "hex(N)"
    std::string text;  // REG_SZ text; REG_DWORD decimal; binary types as hex bytes
    int line = 0;
};

struct RegistryProblem {
    int line = 0;
    std::string message;
};

struct RegistryFile {
    std::string path;
    bool exists = false;
    std::vector<RegistryValue> values;
    std::vector<RegistryProblem> problems;

    // The value of name under key (both compared without case), or null.
    const RegistryValue *Find(const std::string &key, const std::string &name) const;
};

// The file the library reads: $ZUMF32_REGISTRY, else /etc/zumf32/registry.reg.
std::string RegistryFilePath();
RegistryFile CheckRegistryFile(const std::string &path);

}  // namespace zumf_tool
