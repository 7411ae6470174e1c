// SPDX-License-Identifier: MIT
// Windows only: the library reads the real registry there, so a test's .reg file is imported
// into it (the Wine prefix's registry under Wine) in place of the file the POSIX build reads.
#pragma once

#include <string>

namespace zumf_test {

// Replaces HKEY_LOCAL_MACHINE\Software\Quentrel with the keys of the .reg file at path, as
// regedit /s imports them; a file without the header line imports nothing but the removal.
void ImportRegistryFile(const std::string &path);

}  // namespace zumf_test
