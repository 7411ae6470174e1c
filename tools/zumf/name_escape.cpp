// SPDX-License-Identifier: MIT
#include "name_escape.h"

#include <cstring>

namespace zumf_tool {

namespace {

// The punctuation a device name may hold (the library's name check), without '%', which starts
// an escape.
constexpr char kPlainPunctuation[] = " !#$&'-@^_`{}~";
constexpr char kEscape = '%';
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Gives -1 for a character that is no hex digit, which UnescapeName relies on to tell an escape
// from a plain '%'.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool ShownAsItself(uint8_t byte) {
    if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) return true;
    // The test for 0 has to come first: strchr also finds the terminator of the string, so a zero
    // byte would otherwise count as plain punctuation.
    return byte != 0 && std::strchr(kPlainPunctuation, static_cast<char>(byte)) != nullptr;
}

std::string EscapeNameBytes(const uint8_t *bytes, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (ShownAsItself(bytes[i])) {
            text += static_cast<char>(bytes[i]);
        } else {
            text += kEscape;
            text += kHexDigits[bytes[i] >> 4];
            text += kHexDigits[bytes[i] & 15];
        }
    }
    return text;
}

std::string UnescapeName(const std::string &text, std::string *escaped) {
    std::string bytes;
    if (escaped) escaped->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text. In "A%4" the '%' is at 1 and 1 + 2 < 3 fails, so
        // '%' and '4' stand as themselves.
        const bool room = i + 2 < text.size();
        const int high = room ? HexValue(text[i + 1]) : -1;
        const int low = room ? HexValue(text[i + 2]) : -1;
        const bool is_escape = text[i] == kEscape && high >= 0 && low >= 0;
        bytes += is_escape ? static_cast<char>(high * 16 + low) : text[i];
        // One flag per byte produced, not per character read: "a%2Fb" gives the three bytes "a/b"
        // and the flags "010".
        if (escaped) *escaped += is_escape ? '1' : '0';
        if (is_escape) i += 2;
    }
    return bytes;
}

}  // namespace zumf_tool
