// SPDX-License-Identifier: MIT
// Read-only registry over the .reg text file named by ZUMF32_REGISTRY. The file is read afresh at
// every key open, so a change shows at the next open.
#include <cstring>
#include <new>
#include <utility>

#include "platform/platform.h"
#include "platform/registry_file.h"

namespace zumf::platform {

static_assert(kRegSz == registry_file::kTypeSz && kRegBinary == registry_file::kTypeBinary &&
                  kRegDword == registry_file::kTypeDword,
              "registry type numbers of the platform layer and the file parser agree");

bool OpenRegistryKey(const char *path, RegistryKey *key) {
    if (!key) return false;
    *key = nullptr;
    registry_file::Document doc;
    if (!registry_file::ReadDocument(registry_file::RegistryFilePath(), &doc, nullptr)) return false;
    registry_file::Key found = registry_file::FindKey(doc, path);
    if (!found.exists) return false;
    auto *open = new (std::nothrow) registry_file::Key(std::move(found));
    if (!open) return false;
    *key = open;
    return true;
}

bool QueryRegistryValue(RegistryKey key, const char *name, uint32_t *type, uint8_t *data, uint32_t *size) {
    if (!key || !size) return false;
    const registry_file::Value *value = registry_file::FindValue(*static_cast<registry_file::Key *>(key), name);
    if (!value) return false;
    const uint32_t needed = static_cast<uint32_t>(value->data.size());
    if (type) *type = value->type;
    // Like RegQueryValueExA: without a buffer only the size is reported; a buffer that is too small
    // fails (ERROR_MORE_DATA) and reports the size needed.
    if (data && needed > *size) {
        *size = needed;
        return false;
    }
    if (data && needed) std::memcpy(data, value->data.data(), needed);
    *size = needed;
    return true;
}

void CloseRegistryKey(RegistryKey key) { delete static_cast<registry_file::Key *>(key); }

}  // namespace zumf::platform
