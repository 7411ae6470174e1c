// SPDX-License-Identifier: MIT
// The DLL's entry point: process attach and detach of the library. Thread attach and detach do
// nothing; the entry point always succeeds, also when the debug log cannot be opened.
#include "platform/win32/windows_api.h"

#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        zumf::platform::kProcessHooks.attach();
    else if (reason == DLL_PROCESS_DETACH)
        zumf::platform::kProcessHooks.detach();
    return TRUE;
}
