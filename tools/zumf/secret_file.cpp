// SPDX-License-Identifier: MIT
// Reading a secret from a private file.
#include "secret_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common.h"

namespace zumf_tool {

namespace {

constexpr mode_t kGroupOrOthers = S_IRWXG | S_IRWXO;

std::string OctalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::string ReadSecretFile(const std::string &path, const std::string &option, const std::string &what) {
    const std::string named = option + " " + path;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) throw Failure::Usage(named + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Failure::Usage(named + ": not a regular file");
    if (st.st_mode & kGroupOrOthers)
        throw Failure::Usage(named + ": may be read by group or others (mode " + OctalMode(st.st_mode) +
                             "); make it private first: chmod 600 " + path);
    std::ifstream in(path, std::ios::binary);
    std::string secret;
    if (!in || !std::getline(in, secret)) throw Failure::Usage(named + ": cannot be read or is empty");
    while (!secret.empty() && (secret.back() == '\r' || secret.back() == ' ' || secret.back() == '\t')) secret.pop_back();
    if (secret.empty()) throw Failure::Usage(named + ": its first line holds no " + what);
    return secret;
}

}  // namespace zumf_tool
