// Loads a port type's driver library and fills its entry table.
#include <cstdio>
#include <cstring>

#include "api/dispatch.h"
#include "api/fallbacks.h"
#include "api/registry_keys.h"
#include "platform/platform.h"

namespace zumf {

int16_t g_driver_loaded[kPortTypes];
void *g_module[kPortTypes];
DriverEntryTable g_entry_table[kPortTypes];

namespace {

// Built-in driver names, 13-byte fields; types without a default have an empty field.
constexpr size_t kDefaultNameSize = 13;
constexpr char kDefaultDriverName[kPortTypes][kDefaultNameSize] = {
    "", "QXDRV1.DLL", "QXDRV2.DLL", "QXDRV3.DLL", "QXDRV4.DLL", "QXDRV5.DLL", "QXDRV6.DLL", "",
    "", "", "", "", "", "", "", ""};

struct NamedSlot {
    const char *name;
    ZumfDriverSlot slot;
};

// Every driver must export these; the loader rejects one that lacks any.
constexpr NamedSlot kRequiredEntries[] = {
    {"QXSetup", ZUMF_SLOT_SETUP},
    {"QXTouchByte", ZUMF_SLOT_TOUCH_BYTE},
    {"QXTouchReset", ZUMF_SLOT_TOUCH_RESET},
    {"QXTouchBit", ZUMF_SLOT_TOUCH_BIT},
    {"QXClose", ZUMF_SLOT_CLOSE},
    {"QXExtendedStartSession", ZUMF_SLOT_EXTENDED_START_SESSION},
    {"QXEndSession", ZUMF_SLOT_END_SESSION},
    {"QXValidSession", ZUMF_SLOT_VALID_SESSION},
    {"QXGetVersion", ZUMF_SLOT_GET_VERSION},
    {"QXPortSetup", ZUMF_SLOT_PORT_SETUP},
    {"QXGetAdapterSpec", ZUMF_SLOT_GET_ADAPTER_SPEC},
};

// Looked up in this order once the required entries are all present.
constexpr NamedSlot kOptionalEntries[] = {
    {"QXProgramPulse", ZUMF_SLOT_PROGRAM_PULSE},
    {"QXDisconnect", ZUMF_SLOT_DISCONNECT},
    {"QXSkeinCom", ZUMF_SLOT_SKEIN_COM},
    {"QXSkeinLevel", ZUMF_SLOT_SKEIN_LEVEL},
    {"QXLine", ZUMF_SLOT_LINE},
    {"QXBlockStream", ZUMF_SLOT_BLOCK_STREAM},
    {"QXTransfer", ZUMF_SLOT_TRANSFER},
    {"QXGetTransfer", ZUMF_SLOT_GET_TRANSFER},
    {"QXSendTransfer", ZUMF_SLOT_SEND_TRANSFER},
    {"QXSendSleep", ZUMF_SLOT_SEND_SLEEP},
    {"QXLookForSleep", ZUMF_SLOT_LOOK_FOR_SLEEP},
    {"QXGetAck", ZUMF_SLOT_GET_ACK},
    {"QXSendAck", ZUMF_SLOT_SEND_ACK},
    {"QXReadPacket", ZUMF_SLOT_READ_PACKET},
    {"QXWritePacket", ZUMF_SLOT_WRITE_PACKET},
    {"QXBlockIO", ZUMF_SLOT_BLOCK_IO},
    {"QXExtendedReadPage", ZUMF_SLOT_EXTENDED_READ_PAGE},
    {"QXProgramByte", ZUMF_SLOT_PROGRAM_BYTE},
    {"QXProgramBlock", ZUMF_SLOT_PROGRAM_BLOCK},
    {"QXStrongAccess", ZUMF_SLOT_STRONG_ACCESS},
    {"QXStrongAlarmAccess", ZUMF_SLOT_STRONG_ALARM_ACCESS},
    {"QXAutoOverDrive", ZUMF_SLOT_AUTO_OVER_DRIVE},
    {"QXAccess", ZUMF_SLOT_ACCESS},
    {"QXOverAccess", ZUMF_SLOT_OVER_ACCESS},
    {"QXFirst", ZUMF_SLOT_FIRST},
    {"QXNext", ZUMF_SLOT_NEXT},
    {"QXSearch", ZUMF_SLOT_SEARCH},
    {"QXRom", ZUMF_SLOT_ROM},
    {"QXFirstAlarm", ZUMF_SLOT_FIRST_ALARM},
    {"QXNextAlarm", ZUMF_SLOT_NEXT_ALARM},
    {"QXFamilySearchSetup", ZUMF_SLOT_FAMILY_SEARCH_SETUP},
    {"QXSkipFamily", ZUMF_SLOT_SKIP_FAMILY},
};

template <typename Fn>
void *Address(Fn fn) {
    return reinterpret_cast<void *>(fn);
}

// The library's own implementation of an optional entry, or null where it has none. A switch rather
// than a table of addresses keeps the loader's data constant-initialised.
void *FallbackFor(ZumfDriverSlot slot) {
    switch (slot) {
        case ZUMF_SLOT_BLOCK_STREAM:
            return Address(&fallback::BlockStream);
        case ZUMF_SLOT_READ_PACKET:
            return Address(&fallback::ReadPacket);
        case ZUMF_SLOT_WRITE_PACKET:
            return Address(&fallback::WritePacket);
        case ZUMF_SLOT_BLOCK_IO:
            return Address(&fallback::BlockIO);
        case ZUMF_SLOT_EXTENDED_READ_PAGE:
            return Address(&fallback::ExtendedReadPage);
        case ZUMF_SLOT_PROGRAM_BYTE:
            return Address(&fallback::ProgramByte);
        case ZUMF_SLOT_PROGRAM_BLOCK:
            return Address(&fallback::ProgramBlock);
        case ZUMF_SLOT_STRONG_ACCESS:
            return Address(&fallback::StrongAccess);
        case ZUMF_SLOT_STRONG_ALARM_ACCESS:
            return Address(&fallback::StrongAlarmAccess);
        case ZUMF_SLOT_AUTO_OVER_DRIVE:
            return Address(&fallback::AutoOverDrive);
        case ZUMF_SLOT_ACCESS:
            return Address(&fallback::Access);
        case ZUMF_SLOT_OVER_ACCESS:
            return Address(&fallback::OverAccess);
        case ZUMF_SLOT_FIRST:
            return Address(&fallback::First);
        case ZUMF_SLOT_NEXT:
            return Address(&fallback::Next);
        case ZUMF_SLOT_SEARCH:
            return Address(&fallback::Search);
        case ZUMF_SLOT_ROM:
            return Address(&fallback::Rom);
        case ZUMF_SLOT_FIRST_ALARM:
            return Address(&fallback::FirstAlarm);
        case ZUMF_SLOT_NEXT_ALARM:
            return Address(&fallback::NextAlarm);
        case ZUMF_SLOT_FAMILY_SEARCH_SETUP:
            return Address(&fallback::FamilySearchSetup);
        case ZUMF_SLOT_SKIP_FAMILY:
            return Address(&fallback::SkipFamily);
        default:
            return nullptr;
    }
}

static_assert(sizeof kRequiredEntries / sizeof kRequiredEntries[0] +
                      sizeof kOptionalEntries / sizeof kOptionalEntries[0] ==
                  ZUMF_SLOT_COUNT,
              "every slot is either required or optional");

// Value name of a type's driver: "TYPE0" ... "TYPE15".
constexpr size_t kValueNameSize = 8;

// The registry's driver name for the type, or an empty text. Only a non-empty REG_SZ counts.
void ReadDriverName(int port_type, char (&name)[kRegistryValueLimit + 1]) {
    std::memset(name, 0, sizeof name);
    platform::RegistryKey key;
    if (!platform::OpenRegistryKey(kPortKey, &key)) return;
    char value_name[kValueNameSize];
    std::snprintf(value_name, sizeof value_name, "TYPE%d", port_type);
    uint32_t type = platform::kRegNone;
    uint32_t size = kRegistryValueLimit;
    const bool read = platform::QueryRegistryValue(key, value_name, &type, reinterpret_cast<uint8_t *>(name), &size);
    if (!read || type != platform::kRegSz || size == 0) std::memset(name, 0, sizeof name);
    name[kRegistryValueLimit] = '\0';
    platform::CloseRegistryKey(key);
}

void ForgetDriver(int port_type) {
    g_driver_loaded[port_type] = 0;
    g_module[port_type] = nullptr;
    std::memset(&g_entry_table[port_type], 0, sizeof g_entry_table[port_type]);
}

}  // namespace

int LoadPortDriver(int port_type) {
    if (port_type < 0 || port_type >= kPortTypes) return 0;
    char name[kRegistryValueLimit + 1];
    ReadDriverName(port_type, name);
    const char *driver_name = name[0] ? name : kDefaultDriverName[port_type];

    ForgetDriver(port_type);
    if (!driver_name[0]) return 0;
    platform::Module module = platform::LoadModule(driver_name);
    if (!module) return 0;
    g_module[port_type] = module;

    DriverEntryTable &table = g_entry_table[port_type];
    bool complete = true;
    for (const NamedSlot &entry : kRequiredEntries) {
        table.slot[entry.slot] = platform::FindSymbol(module, entry.name);
        if (!table.slot[entry.slot]) complete = false;
    }
    if (!complete) {
        platform::FreeModule(module);
        ForgetDriver(port_type);
        return 0;
    }
    for (const NamedSlot &entry : kOptionalEntries) {
        void *own = platform::FindSymbol(module, entry.name);
        table.slot[entry.slot] = own ? own : FallbackFor(entry.slot);
    }
    g_driver_loaded[port_type] = 1;
    return 1;
}

}  // namespace zumf
