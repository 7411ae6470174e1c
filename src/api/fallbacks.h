// SPDX-License-Identifier: MIT
// The library's own implementations of the fallback entries (kind FALLBACK in zumf32_driver.h),
// in net/ (search, selection, block transfers, QXRom) and transport/ (packets, pages, EPROM
// programming). The loader puts them in the entry table where a driver lacks the entry; each has
// its entry's signature, declared here from the entry list.
#pragma once

#include <type_traits>

#include "zumf32_driver.h"

namespace zumf::fallback {

#define ZUMF_FALLBACK_DECLARATION_REQUIRED(name)
#define ZUMF_FALLBACK_DECLARATION_OPTIONAL(name)
#define ZUMF_FALLBACK_DECLARATION_UNUSED(name)
#define ZUMF_FALLBACK_DECLARATION_FALLBACK(name) std::remove_pointer_t<QX##name##_fn> name;
#define ZUMF_FALLBACK_DECLARATION(slot, id, name, kind, missing) ZUMF_FALLBACK_DECLARATION_##kind(name)
ZUMF_DRIVER_ENTRIES(ZUMF_FALLBACK_DECLARATION)
#undef ZUMF_FALLBACK_DECLARATION

}  // namespace zumf::fallback
