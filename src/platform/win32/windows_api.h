// SPDX-License-Identifier: MIT
// <windows.h> for the Win32 platform files, without the macros that clash with our own names.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// winbase.h maps FreeModule to FreeLibrary; platform::FreeModule is ours.
#undef FreeModule
