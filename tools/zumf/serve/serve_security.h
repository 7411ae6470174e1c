// SPDX-License-Identifier: MIT
// Who may use `zumf serve`: the bearer token (read from a file only its owner can read, compared
// in constant time, never logged) and the rule that anything beyond loopback needs TLS and a token.
#pragma once

#include <string>

#include "serve_context.h"

namespace zumf_tool::serve {

// The first line of the token file. Throws a usage Failure when the file cannot be read, is not
// a regular file, may be read by group or others, or holds no token.
std::string ReadTokenFile(const std::string &path);

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopback(const std::string &host);

// Throws a usage Failure naming why the options cannot be served: a TLS certificate without its
// key (or the reverse), or a listen address beyond loopback without TLS and a token.
void CheckListenRules(const ServeOptions &options);

// Compares the Authorization header with "Bearer TOKEN" in time independent of where they differ.
bool BearerMatches(const std::string &authorization, const std::string &token);

}  // namespace zumf_tool::serve
