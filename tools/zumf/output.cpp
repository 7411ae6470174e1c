// SPDX-License-Identifier: MIT
// Text and JSON printing, error reporting and the small parsers shared by the commands.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "common.h"

namespace zumf_tool {

Failure Failure::Result(int code, ZumfLayer layer, const std::string &call, const std::string &context) {
    // The message reads "context: call: name (code): text", and without a context it starts at the
    // call. The code, layer and call are also kept apart, for FailureDocument to print as separate
    // fields.
    std::string message = context.empty() ? "" : context + ": ";
    message += call + ": " + zumf_result_name(code, layer) + " (" + std::to_string(code) + "): " +
               zumf_result_text(code, layer);
    Failure f(kExitFailed, message);
    f.has_code = true;
    f.code = code;
    f.layer = layer;
    f.extra["call"] = call;
    return f;
}

const char *LayerName(ZumfLayer layer) {
    switch (layer) {
        case ZUMF_LAYER_NET: return "net";
        case ZUMF_LAYER_TRANSPORT: return "transport";
        case ZUMF_LAYER_FILE: return "file";
    }
    // Reached only for a value outside the three cases, which is then reported as "net".
    return "net";
}

// Every JSON document starts with the version of its layout; doc/json-schema.md describes it.
constexpr char kJsonSchemaVersion[] = "zumf/1";

static Json Versioned(const Json &result) {
    Json doc = {{"schema", kJsonSchemaVersion}};
    // Copied by key after the schema is set, so a result member called "schema" would replace the
    // version.
    for (const auto &item : result.items()) doc[item.key()] = item.value();
    return doc;
}

// The errno of the first failed write to standard output, 0 while there was none.
int g_stdout_error = 0;

void NoteStdoutState() {
    // Only the first failure is kept, since errno may have changed by a later call. A stream can
    // fail with errno at 0; EIO then stands in, so that the failure is not taken for success.
    if (!std::cout.good() && g_stdout_error == 0) g_stdout_error = errno ? errno : EIO;
}

void Output::Text(const std::string &line) const {
    // In JSON mode plain lines are dropped, because they would break up the document on standard
    // output.
    if (json_) return;
    std::cout << line << '\n';
    NoteStdoutState();
}

void Output::Finish() const {
    // Once output was streamed, the collected result is not printed as a document at the end.
    if (!json_ || streamed_) return;
    std::cout << JsonText() << '\n';
    NoteStdoutState();
}

std::string Output::JsonText() const { return Document().dump(2); }

Json Output::Document() const { return Versioned(result_); }

void Output::Report(const Failure &failure, bool to_stderr) const {
    if (to_stderr) std::cerr << "zumf: " << failure.what() << '\n';
    if (!json_) return;
    const Json doc = FailureDocument(failure);
    // A streamed failure takes a single line, otherwise the document is indented. The message on
    // standard error above does not depend on JSON mode.
    std::cout << (streamed_ ? doc.dump() : doc.dump(2)) << '\n';
    NoteStdoutState();
}

Json Output::FailureDocument(const Failure &failure) const {
    Json error = Json::object();
    if (failure.has_code) {
        error["code"] = failure.code;
        error["name"] = zumf_result_name(failure.code, failure.layer);
        error["text"] = zumf_result_text(failure.code, failure.layer);
        error["layer"] = LayerName(failure.layer);
    } else {
        error["layer"] = "tool";
    }
    error["message"] = failure.what();
    error["exit"] = failure.exit_code;
    // Extra fields are copied last, so one with the key "message" or "exit" would replace the
    // value set above.
    for (const auto &item : failure.extra.items()) error[item.key()] = item.value();
    // Starts from what the command had already put into the result, so partial results are printed
    // beside the error.
    Json doc = Versioned(result_);
    doc["error"] = error;
    return doc;
}

std::string Hex(const uint8_t *data, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
    // which a plain char above 127 may become.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Separators are dropped before digits are paired, so they need not fall between bytes: "1 2" is
// the one byte 0x12. Empty text gives no bytes and no failure.
std::vector<uint8_t> ParseHexBytes(const std::string &text, const std::string &what) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == ',') continue;
        if (HexDigit(c) < 0) throw Failure::Usage(what + ": '" + text + "' is not hex digits");
        digits += c;
    }
    if (digits.size() % 2 != 0) throw Failure::Usage(what + ": odd number of hex digits in '" + text + "'");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1])));
    return bytes;
}

long ParseNumber(const std::string &text, long min, long max, const std::string &what) {
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure here.
    errno = 0;
    char *end = nullptr;
    // Base 0 reads the prefix: "0x10" is 16 and "010" is octal, 8. In "08" parsing stops at the 8,
    // so the check of end rejects it.
    long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0)
        throw Failure::Usage(what + ": '" + text + "' is not a number");
    // Both limits are allowed values.
    if (value < min || value > max)
        throw Failure::Usage(what + ": " + text + " is outside " + std::to_string(min) + "-" + std::to_string(max));
    return value;
}

uint8_t ParseFamily(const std::string &text) {
    std::string digits = text;
    // A prefix is cut only when something follows it: "0x28" becomes "28", while a bare "0x" stays
    // and fails the digit check below, as does "0x5" with its single digit.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
    if (digits.size() != 2 || HexDigit(digits[0]) < 0 || HexDigit(digits[1]) < 0)
        throw Failure::Usage("family code: '" + text + "' is not two hex digits");
    uint8_t family = static_cast<uint8_t>(HexDigit(digits[0]) * 16 + HexDigit(digits[1]));
    if (family == 0) throw Failure::Usage("family code 00 cannot be selected or found");
    return family;
}

RomCode ParseRom(const std::string &text, bool require_valid) {
    if (text.size() != 2 * ZUMF_ROM_SIZE)
        throw Failure::Usage("registration number: '" + text + "' is not 16 hex digits");
    std::vector<uint8_t> bytes = ParseHexBytes(text, "registration number");
    RomCode rom{};
    for (size_t i = 0; i < rom.size(); ++i) rom[i] = bytes[i];
    // Without require_valid, a wrong CRC byte or family code 00 is let through, and the caller has
    // to cope with it.
    if (require_valid) {
        if (!RomValid(rom))
            throw Failure::Usage("registration number " + text + ": CRC8 byte should be " +
                                 Hex(std::vector<uint8_t>{RomCrc(rom)}));
        if (rom[0] == 0) throw Failure::Usage("registration number " + text + ": family code 00 cannot be selected");
    }
    return rom;
}

std::string RomHex(const RomCode &rom) { return Hex(rom.data(), rom.size()); }

uint8_t RomCrc(const RomCode &rom) {
    RomCode copy = rom;
    // Covers every byte but the last, which holds the CRC itself. The result is what that last
    // byte should be, as ParseRom prints it.
    return static_cast<uint8_t>(QXCRC(ZUMF_ROM_SIZE - 1, copy.data(), 0, 0));
}

bool RomValid(const RomCode &rom) {
    RomCode copy = rom;
    // Here the CRC byte is included: a CRC run over data followed by its own matching CRC ends at
    // zero, so no separate comparison is needed.
    return QXCRC(ZUMF_ROM_SIZE, copy.data(), 0, 0) == 0;
}

std::vector<std::string> HexDump(const uint8_t *data, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::vector<std::string> lines;
    // Sixteen bytes a row. For 20 bytes the second line starts with 0010 and shows four values.
    for (size_t row = 0; row < length; row += 16) {
        std::string line;
        char offset[24];
        std::snprintf(offset, sizeof offset, "%04zX", row);
        line = std::string(offset) + " ";
        std::string chars;
        for (size_t i = row; i < row + 16; ++i) {
            if (i < length) {
                line += ' ';
                line += digits[data[i] >> 4];
                line += digits[data[i] & 15];
                chars += std::isprint(data[i]) ? static_cast<char>(data[i]) : '.';
            } else {
                // Three blanks, the width of one value, keep the character column aligned on a
                // short last row. The characters themselves are not padded, so the closing bar
                // moves left.
                line += "   ";
            }
        }
        lines.push_back(line + "  |" + chars + "|");
    }
    return lines;
}

const char *MemoryTypeName(int type) {
    static const char *const names[] = {"MEM_NONE",          "MEM_NVRAM",  "MEM_EPROM",      "MEM_EPROM_EXT",
                                        "MEM_EPROM_SWITCH",  "MEM_EEPROM_OTP", "MEM_NVRAM_COUNTER", "MEM_EEPROM",
                                        "MEM_TEMP_LOGGER",   "MEM_ADC",    "MEM_SHA"};
    if (type < MEM_NONE || type > MEM_SHA) return "unknown";
    // The type is used directly as index, so the table must follow the order of the MEM_ constants
    // from MEM_NONE to MEM_SHA. A type added to the library needs its entry at the same position.
    return names[type];
}

static std::string Trim(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t");
    // Text of blanks only has to end here, since substr throws when its start is npos.
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

FamilyText SplitFamilyText(const std::string &text) {
    // Part name, alternate part name (may be empty), then the description, which may itself
    // contain commas. A record with only two fields has no alternate name.
    FamilyText parts;
    size_t first = text.find(',');
    if (first == std::string::npos) {
        parts.part = Trim(text);
        return parts;
    }
    parts.part = Trim(text.substr(0, first));
    size_t second = text.find(',', first + 1);
    if (second == std::string::npos) {
        parts.description = Trim(text.substr(first + 1));
        return parts;
    }
    // The third field runs to the end of the text, later commas included: "A, B, c, d" gives part
    // "A", alternate "B" and description "c, d".
    parts.alternate = Trim(text.substr(first + 1, second - first - 1));
    parts.description = Trim(text.substr(second + 1));
    return parts;
}

}  // namespace zumf_tool
