// SPDX-License-Identifier: MIT
// Registry keys and value names the library reads (all under HKEY_LOCAL_MACHINE).
#pragma once

namespace zumf {

constexpr const char *kDebugKey = "Software\\Quentrel\\Zemble ORNA";
constexpr const char *kPortKey = "Software\\Quentrel\\Zemble ORNA\\3.00";
// Values are read into a 256-byte buffer with a size limit of 255 bytes.
constexpr unsigned kRegistryValueLimit = 255;

}  // namespace zumf
