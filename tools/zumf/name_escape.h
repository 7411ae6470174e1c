// SPDX-License-Identifier: MIT
// Device names as text: a name byte that a typed name cannot hold (outside letters, digits and the
// format's punctuation, '/' included) is shown as %XX, two hex digits, and so is '%' itself, so
// that every listed name can be typed back and names exactly the bytes stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zumf_tool {

// The text of name bytes, each shown as itself or as %XX.
std::string EscapeNameBytes(const uint8_t *bytes, size_t count);
// Whether the byte stands as itself in a shown name.
bool ShownAsItself(uint8_t byte);
// The bytes of a shown name: %XX (hex digits of either case) is that byte; any other character,
// a '%' without two hex digits after it included, is itself. *escaped receives, per byte, whether
// it came from %XX (such bytes are taken as they are, not checked or upper-cased).
std::string UnescapeName(const std::string &text, std::string *escaped = nullptr);

}  // namespace zumf_tool
