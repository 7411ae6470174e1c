// SPDX-License-Identifier: MIT
// The page at / of `zumf serve`: its files come from the program itself.
#pragma once

#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace zumf_tool {

// The policy every page answer carries: the page's own files and requests to this server only.
extern const char kPageSecurityPolicy[];

// Serves the page's files; returns their paths ("/" among them).
std::vector<std::string> RegisterWebPage(httplib::Server &server);

}  // namespace zumf_tool
