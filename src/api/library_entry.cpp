// SPDX-License-Identifier: MIT
// Process attach and detach of the library, registered with the platform's entry point.
#include <cstring>

#include "api/debug_log.h"
#include "api/dispatch.h"
#include "fs/file_structure.h"
#include "platform/platform.h"

namespace zumf {

void LibraryAttach() {
    // The packet cache is initialised first, before the driver flags are cleared.
    fs::CacheReset();
    std::memset(g_driver_loaded, 0, sizeof g_driver_loaded);
    const int level = debug_log::Open();
    if (level != 0) {
        const platform::LocalTime now = platform::Now();
        debug_log::Write("\n__ZUMF32>> opened log level %d at %02d/%02d/%04d %02d:%02d:%02d by process %04X\n", level,
                         now.month, now.day, now.year, now.hour, now.minute, now.second, platform::ProcessId());
        debug_log::Write("__ZUMF32>> driver version 3.21\n");
    }
}

void LibraryDetach() {
    // Open sessions are not ended: the drivers are released as they are.
    for (int type = 0; type < kPortTypes; ++type)
        if (g_driver_loaded[type] == 1) platform::FreeModule(g_module[type]);
    debug_log::Close();
}

namespace platform {
const ProcessHooks kProcessHooks = {&LibraryAttach, &LibraryDetach};
}  // namespace platform

}  // namespace zumf
