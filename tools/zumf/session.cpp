// Port resolution and the session/state buffer helper.
#include "session.h"

#include <cstring>

namespace zumf_tool {

Port ResolvePort(const std::string &option) {
    Port port;
    if (option.empty()) {
        int16_t number = 0, type = 0;
        int16_t r = QXReadDefaultPort(&number, &type);
        if (r != 1) throw Failure::Result(r, ZUMF_LAYER_NET, "QXReadDefaultPort", "no default port (use --port TYPE:NUM)");
        port.type = type;
        port.number = number;
        return port;
    }
    size_t colon = option.find(':');
    if (colon == std::string::npos) throw Failure::Usage("--port: '" + option + "' is not TYPE:NUM");
    port.type = static_cast<int16_t>(ParseNumber(option.substr(0, colon), 0, 15, "--port type"));
    port.number = static_cast<int16_t>(ParseNumber(option.substr(colon + 1), 0, 15, "--port number"));
    return port;
}

std::string PortText(const Port &port) { return std::to_string(port.type) + ":" + std::to_string(port.number); }

Session::Session(const Port &port) : port_(port), state_(ZUMF_STATE_BUFFER_SIZE, 0) {
    int32_t handle = QXExtendedStartSession(port.number, port.type, nullptr);
    if (handle == 0) {
        // The simulator (and drivers like it) answer 0 while another session owns the port.
        Failure f(kExitFailed, "port " + PortText(port) +
                                   ": QXExtendedStartSession returned 0: port busy (another session owns it)");
        f.has_code = true;
        f.code = 0;
        f.extra["call"] = "QXExtendedStartSession";
        throw f;
    }
    if (handle < 0)
        throw Failure::Result(static_cast<int>(handle), ZUMF_LAYER_NET, "QXExtendedStartSession", "port " + PortText(port));
    handle_ = handle;
}

Session::~Session() {
    if (handle_ <= 0) return;
    // Mode 0 returns the bus to normal speed before the port is given up.
    if (overdrive_on_) QXAutoOverDrive(handle_, state(), 0);
    QXEndSession(handle_);
}

void Session::Select(const RomCode &rom) {
    int16_t entries[ZUMF_ROM_SIZE];
    for (size_t i = 0; i < rom.size(); ++i) entries[i] = rom[i];
    int16_t r = QXRom(handle_, state(), entries);
    if (r != 1) throw Failure::Result(r, ZUMF_LAYER_NET, "QXRom", "selecting " + RomHex(rom));
    if (overdrive_wanted_ && !overdrive_on_) {
        r = QXAutoOverDrive(handle_, state(), 1);
        if (r != 1) throw Failure::Result(r, ZUMF_LAYER_NET, "QXAutoOverDrive");
        overdrive_on_ = true;
    }
}

RomCode Session::Current() {
    int16_t entries[ZUMF_ROM_SIZE] = {0};
    int16_t r = QXRom(handle_, state(), entries);
    if (r != 1) throw Failure::Result(r, ZUMF_LAYER_NET, "QXRom");
    RomCode rom{};
    for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(entries[i]);
    return rom;
}

static int16_t RecordShort(const uint8_t *record, int offset) {
    return static_cast<int16_t>(record[offset] | (record[offset + 1] << 8));
}

FamilyRecord ReadFamilyRecord(Session &session) {
    uint8_t record[ZUMF_FAMILY_SPEC_SIZE + 1] = {0};
    FamilyRecord f;
    f.result = QXGetFamilySpec(session.handle(), session.state(), record);
    if (f.result == ZUMF_NET_NOT_AVAILABLE) return f;
    if (f.result != 1) throw Failure::Result(f.result, ZUMF_LAYER_NET, "QXGetFamilySpec");
    f.pages = RecordShort(record, ZUMF_FAMILY_SPEC_PAGES);
    f.page_length = RecordShort(record, ZUMF_FAMILY_SPEC_PAGE_LENGTH);
    f.status_pages = RecordShort(record, ZUMF_FAMILY_SPEC_STATUS_PAGES);
    f.spec_byte7 = RecordShort(record, ZUMF_FAMILY_SPEC_BYTE7);
    f.overdrive = RecordShort(record, ZUMF_FAMILY_SPEC_OVERDRIVE);
    f.memory_type = RecordShort(record, ZUMF_FAMILY_SPEC_MEMORY_TYPE);
    const char *text = reinterpret_cast<const char *>(record + ZUMF_FAMILY_SPEC_TEXT);
    f.text.assign(text, strnlen(text, ZUMF_FAMILY_SPEC_TEXT_SIZE));
    return f;
}

}  // namespace zumf_tool
