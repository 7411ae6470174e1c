// SPDX-License-Identifier: MIT
// Default port from the registry and the library's version text.
#include <cstring>

#include "api/registry_keys.h"
#include "api/registry_text.h"
#include "platform/platform.h"
#include "zumf32.h"

namespace {

constexpr char kVersionText[] = "FF ZUMF32 V3.21 03/15/04 (ZUMF32.DLL)";
static_assert(sizeof kVersionText == ZUMF_VERSION_TEXT_SIZE, "version text is 37 characters and its zero");

// A value counts when it is a REG_SZ or has a non-zero size (so other types are read as text too).
void ReadPortValue(zumf::platform::RegistryKey key, const char *name, int16_t *out) {
    const zumf::RegistryText value = zumf::ReadRegistryText(key, name);
    if (value.read && (value.type == zumf::platform::kRegSz || value.size != 0))
        *out = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(zumf::TextToInt(value.text))));
}

}  // namespace

extern "C" {

ZUMF32_EXPORT int16_t QXAPI QXReadDefaultPort(int16_t *port_number, int16_t *port_type) {
    if (!port_number || !port_type) return ZUMF_NET_NOT_AVAILABLE;
    *port_number = 0;
    *port_type = 0;
    zumf::platform::RegistryKey key;
    if (!zumf::platform::OpenRegistryKey(zumf::kPortKey, &key)) return ZUMF_NET_NOT_AVAILABLE;
    ReadPortValue(key, "DefaultPortNum", port_number);
    ReadPortValue(key, "DefaultPortType", port_type);
    zumf::platform::CloseRegistryKey(key);
    return ZUMF_OK;
}

ZUMF32_EXPORT int16_t QXAPI Get_Version(char *text) {
    if (text) std::memcpy(text, kVersionText, sizeof kVersionText);
    return ZUMF_OK;
}

}  // extern "C"
