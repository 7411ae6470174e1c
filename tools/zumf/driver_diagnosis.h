// SPDX-License-Identifier: MIT
// Why the library could not start: the registry file behind a missing default port, and the
// driver files a port type's name stood for with the loader's reason for each. The library itself
// reports only its result codes; the tool looks again, the same way the library looked.
#pragma once

#include <string>

namespace zumf_tool {

// What keeps QXReadDefaultPort from answering: the registry file missing (named, with where its
// name came from), unreadable, ignored as a whole, or without the port key.
std::string DefaultPortProblem();

// Why port_type's driver does not load, for ZUMF_NO_DRIVER (-201): the name and where it came from
// (its TYPEn line, or the built-in default), then each file tried with the loader's reason, or
// the required entries the file lacks. Empty when the driver loads now.
std::string DriverLoadProblem(int port_type);

// Whether port_type's driver file exports entry (true when the file cannot be looked at): what
// the library does without an optional entry shows only in the result of the call.
bool DriverHasEntry(int port_type, const char *entry);

}  // namespace zumf_tool
