// SPDX-License-Identifier: MIT
// A secret kept in a file of its own (a bearer token, a broker password): the file must be
// private to its owner, and its first line is the secret.
#pragma once

#include <string>

namespace zumf_tool {

// The first line of the file without its line end and trailing blanks. Usage failures name the
// option and the file, never the content: a missing or non-regular file, one that group or
// others may read (with the chmod that fixes it), an empty first line ("holds no WHAT").
std::string ReadSecretFile(const std::string &path, const std::string &option, const std::string &what);

}  // namespace zumf_tool
