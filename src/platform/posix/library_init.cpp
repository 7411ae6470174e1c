// The shared object's attach and detach: the dynamic loader runs these when a process loads and
// unloads libzumf32.so, as the system loader calls a DLL's entry point on Windows.
#include "api/dispatch.h"

namespace {

__attribute__((constructor)) void ProcessAttach() { zumf::LibraryAttach(); }

__attribute__((destructor)) void ProcessDetach() { zumf::LibraryDetach(); }

}  // namespace
