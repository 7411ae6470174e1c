// SPDX-License-Identifier: MIT
// The shared object's attach and detach: the dynamic loader runs these when a process loads and
// unloads libzumf32.so, as the system loader calls a DLL's entry point on Windows.
#include "platform/platform.h"

namespace {

__attribute__((constructor)) void ProcessAttach() { zumf::platform::kProcessHooks.attach(); }

__attribute__((destructor)) void ProcessDetach() { zumf::platform::kProcessHooks.detach(); }

}  // namespace
