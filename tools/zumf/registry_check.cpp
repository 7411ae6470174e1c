// Line-by-line checker of a registry file in the Windows registry export format:
//   Windows Registry Editor Version 5.00      (or REGEDIT4)
//   [HKEY_LOCAL_MACHINE\Software\...]
//   "Name"="text"   "Name"=dword:0000000c   "Name"=hex:01,02   @="default"
#include "registry_check.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zumf_tool {

namespace {

// Reads a registry export into a list of values and a list of problems, and carries on after a bad
// line so that one pass finds them all. CheckRegistryFile joins continued hex lines, then takes
// each joined line as header, comment, key or value. Value lines go through ReadQuoted for the
// name and ParseData for the data. The current key carries over from line to line, and a value is
// stored only under a key that was accepted. Find then looks values up without regard to case.
const char kRootKey[] = "HKEY_LOCAL_MACHINE\\";

std::string Lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Strips '\r' too: the file is opened in binary mode, so lines with Windows endings still carry
// it.
std::string Trim(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Reads a quoted string starting at text[pos] == '"'; on success pos is just past the closing
// quote. Only \\ and \" are escapes.
bool ReadQuoted(const std::string &text, size_t &pos, std::string *out, std::string *error) {
    out->clear();
    for (size_t i = pos + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            pos = i + 1;
            return true;
        }
        if (c == '\\') {
            // The length test comes first so that a backslash at the very end is reported instead
            // of reading past the text.
            if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) {
                *error = "unknown escape in a quoted string (only \\\\ and \\\" are escapes)";
                return false;
            }
            // Steps over the backslash and takes the next character as it is, so an escaped quote
            // does not end the string: "a\"b" gives a"b.
            c = text[++i];
        }
        *out += c;
    }
    *error = "quoted string without its closing quote";
    return false;
}

// Comma-separated hex bytes ("01,02,ff"); empty is allowed.
bool ReadHexList(const std::string &text, std::string *hex) {
    hex->clear();
    std::string item;
    std::stringstream list(text);
    // Needed because getline on blank text would yield a blank item, which the two-digit test
    // refuses.
    if (Trim(text).empty()) return true;
    while (std::getline(list, item, ',')) {
        item = Trim(item);
        // Refuses "1,02" and "01,,02". A comma at the very end passes, because getline yields no
        // item after it.
        if (item.size() != 2 || !IsHex(item[0]) || !IsHex(item[1])) return false;
        *hex += static_cast<char>(std::toupper(static_cast<unsigned char>(item[0])));
        *hex += static_cast<char>(std::toupper(static_cast<unsigned char>(item[1])));
    }
    return true;
}

// Parses the part after '=' into value; false with *error set when it does not parse.
bool ParseData(const std::string &data, RegistryValue *value, std::string *error) {
    if (!data.empty() && data[0] == '"') {
        size_t pos = 0;
        // pos moves past the closing quote, so the next test sees only what follows the string.
        if (!ReadQuoted(data, pos, &value->text, error)) return false;
        if (!Trim(data.substr(pos)).empty()) {
            *error = "text after the closing quote";
            return false;
        }
        value->type = "REG_SZ";
        return true;
    }
    std::string lower = Lower(data);
    if (lower.rfind("dword:", 0) == 0) {
        std::string digits = data.substr(6);
        // Eight digits are at most ffffffff, which fits even a 32-bit unsigned long. The digit
        // test also keeps out signs and blanks that strtoul would accept.
        if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            *error = "dword: wants up to 8 hex digits";
            return false;
        }
        value->type = "REG_DWORD";
        // Stored in decimal: dword:0000000c becomes "12".
        value->text = std::to_string(std::strtoul(digits.c_str(), nullptr, 16));
        return true;
    }
    if (lower.rfind("hex:", 0) == 0 || lower.rfind("hex(", 0) == 0) {
        size_t colon = data.find(':');
        if (colon == std::string::npos) {
            *error = "hex(N) without ':'";
            return false;
        }
        std::string kind = lower.substr(0, colon);
        if (kind != "hex") {
            // For "hex(7)" this takes one character from position 4, the 7. For "hex()" or "hex("
            // the count is 0, so n is empty and the next test refuses it.
            std::string n = kind.substr(4, kind.size() > 5 ? kind.size() - 5 : 0);
            if (kind.back() != ')' || n.empty() || n.find_first_not_of("0123456789abcdef") != std::string::npos) {
                *error = "hex(N): N is not a hex number";
                return false;
            }
        }
        if (!ReadHexList(data.substr(colon + 1), &value->text)) {
            *error = "hex data wants two-digit bytes separated by commas";
            return false;
        }
        // Taken from the lowercased text, so hex(B): is stored as type "hex(b)".
        value->type = kind == "hex" ? "REG_BINARY" : kind;
        return true;
    }
    if (data == "-") {
        *error = "value deletion (=-) is an import instruction; the library does not read it";
        return false;
    }
    *error = "value data is not \"text\", dword:, hex: or hex(N):";
    return false;
}

}  // namespace

// The pointer refers into values, so it is good only while this object lives and the list is not
// changed.
const RegistryValue *RegistryFile::Find(const std::string &key, const std::string &name) const {
    const std::string k = Lower(key), n = Lower(name);
    const RegistryValue *found = nullptr;
    for (const RegistryValue &v : values)
        if (Lower(v.key) == k && Lower(v.name) == n) found = &v;  // a later line wins, as on import
    return found;
}

std::string RegistryFilePath() {
    const char *env = std::getenv("ZUMF32_REGISTRY");
    // A variable that is set but empty counts as unset.
    if (env && *env) return env;
    return "/etc/zumf32/registry.reg";
}

RegistryFile CheckRegistryFile(const std::string &path) {
    RegistryFile file;
    file.path = path;
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened returns with exists false and no problems, so callers must look
    // at exists before taking an empty list as a good result.
    if (!in) return file;
    file.exists = true;

    std::string line, key;
    bool have_key = false;
    int number = 0;
    auto problem = [&](int at, const std::string &message) { file.problems.push_back({at, message}); };
    while (std::getline(in, line)) {
        ++number;
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line = line.substr(3);
        // Problems and values name the first physical line of a continued entry, while number goes
        // on counting the lines joined to it.
        const int at = number;
        std::string text = Trim(line);
        // A trailing backslash continues a hex list on the next line.
        while (!text.empty() && text.back() == '\\' && text.find("=hex") != std::string::npos &&
               std::getline(in, line)) {
            ++number;
            // Drops the backslash and the next line's indent, so "01,\" followed by "  02" becomes
            // "01,02". If the file ends instead, the backslash stays and the hex list is refused.
            text = text.substr(0, text.size() - 1) + Trim(line);
        }
        if (at == 1) {
            if (text != "Windows Registry Editor Version 5.00" && text != "REGEDIT4")
                problem(at, "first line is not \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
            continue;
        }
        if (text.empty() || text[0] == ';') continue;
        if (text[0] == '[') {
            // Cleared before the checks, so values below a bad key line are reported and not filed
            // under the key before it.
            have_key = false;
            if (text.back() != ']') {
                problem(at, "key line without its closing ']'");
                continue;
            }
            key = text.substr(1, text.size() - 2);
            if (!key.empty() && key[0] == '-') {
                problem(at, "key deletion ([-...]) is an import instruction; the library does not read it");
                continue;
            }
            // The prefix includes its backslash, so the bare root and longer names that merely
            // begin with it are refused.
            if (Lower(key).rfind(Lower(kRootKey), 0) != 0) {
                problem(at, "key is not under HKEY_LOCAL_MACHINE; the library reads nothing else");
                continue;
            }
            have_key = true;
            continue;
        }
        if (text[0] == '"' || text[0] == '@') {
            RegistryValue value;
            value.line = at;
            size_t pos = 1;  // just past '@'
            std::string error;
            if (text[0] == '"') {
                pos = 0;
                if (!ReadQuoted(text, pos, &value.name, &error)) {
                    problem(at, error);
                    continue;
                }
            }
            size_t equals = text.find_first_not_of(" \t", pos);
            if (equals == std::string::npos || text[equals] != '=') {
                problem(at, "value name without '='");
                continue;
            }
            if (!ParseData(Trim(text.substr(equals + 1)), &value, &error)) {
                problem(at, error);
                continue;
            }
            // Tested after the data is parsed, so a line with both faults is reported for its data
            // only. Each line gets at most one problem.
            if (!have_key) {
                problem(at, "value outside a readable key");
                continue;
            }
            value.key = key;
            file.values.push_back(value);
            continue;
        }
        problem(at, "line is neither a key, a value nor a comment");
    }
    // With no lines the loop never runs, and the header check inside it would miss an empty file.
    if (number == 0) problem(1, "empty file: no header line");
    return file;
}

}  // namespace zumf_tool
