// SPDX-License-Identifier: MIT
// Parser of registry export files. Uses the standard library only (see registry_file.h).
#include "../registry_file.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace zumf::registry_file {

namespace {

// Compared whole and with case once the line is trimmed, so "regedit4" does not pass as a header.
constexpr const char *kHeaderVersion5 = "Windows Registry Editor Version 5.00";
constexpr const char *kHeaderVersion4 = "REGEDIT4";
constexpr const char *kLocalMachine = "HKEY_LOCAL_MACHINE";
// Sections under these hives still have their value lines parsed, so errors there are reported,
// but nothing from them is stored.
constexpr const char *kOtherHives[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_USERS",
                                       "HKEY_CURRENT_CONFIG"};

// Changes only A to Z and ignores the locale; the bytes of multi-byte UTF-8 characters pass
// through, so accented letters keep their case in comparisons.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string Trim(const std::string &s) {
    size_t begin = 0, end = s.size();
    while (begin < end && IsSpace(s[begin])) ++begin;
    while (end > begin && IsSpace(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

// The size test comes before s[i] is read, so a text shorter than the prefix is simply no match.
bool StartsWithNoCase(const std::string &s, const char *prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= s.size() || Lower(s[i]) != Lower(prefix[i])) return false;
    return true;
}

// The value 0 to 15 of a hex digit in either case, or -1, which callers test for before they
// combine digits.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Strips backslashes at both ends of a key path ("Software\X\" -> "Software\X").
std::string NormalisePath(const std::string &path) {
    // Only the two ends are stripped: a path made of backslashes alone becomes "", the hive's
    // root, and doubled backslashes inside a path stay.
    size_t begin = 0, end = path.size();
    while (begin < end && path[begin] == '\\') ++begin;
    while (end > begin && path[end - 1] == '\\') --end;
    return path.substr(begin, end - begin);
}

// Reads a quoted string starting at text[*pos] == '"'; on success *pos is just past the closing quote.
bool ReadQuoted(const std::string &text, size_t *pos, std::string *out, std::string *reason) {
    // The caller has already seen the quote at *pos. On failure *pos is unchanged, and out may
    // hold the part read so far.
    size_t i = *pos + 1;
    out->clear();
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        if (c == '\\') {
            // A backslash as the very last character has nothing to escape, so it ends in the
            // missing-quote error below.
            if (i + 1 >= text.size()) break;
            char next = text[i + 1];
            if (next != '\\' && next != '"') {
                *reason = std::string("unknown escape \\") + next + " in a quoted string";
                return false;
            }
            out->push_back(next);
            i += 2;
            continue;
        }
        out->push_back(c);
        ++i;
    }
    *reason = "quoted string without its closing quote";
    return false;
}

// Parses a comma-separated list of hex bytes ("01,02,ff"); an empty list is valid.
bool ReadHexList(const std::string &list, std::vector<uint8_t> *out, std::string *reason) {
    out->clear();
    std::string rest = Trim(list);
    if (rest.empty()) return true;
    size_t start = 0;
    while (true) {
        size_t comma = rest.find(',', start);
        // Trimming each item allows spaces around the commas. A trailing comma, as in "01,02,",
        // leaves an empty last item and the whole list is refused.
        std::string item = Trim(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // The empty test must stay first, because the later ones read item[0].
        if (item.empty() || item.size() > 2 || HexDigit(item[0]) < 0 ||
            (item.size() == 2 && HexDigit(item[1]) < 0)) {
            *reason = "bad byte \"" + item + "\" in a hex list";
            return false;
        }
        int value = HexDigit(item[0]);
        // One digit is enough: "f" gives 15, and "ff" gives 15 * 16 + 15 = 255.
        if (item.size() == 2) value = value * 16 + HexDigit(item[1]);
        out->push_back(static_cast<uint8_t>(value));
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Parses the data part of a value line (after '='). *remove is set for "-".
bool ReadData(const std::string &data_text, Value *value, bool *remove, std::string *reason) {
    // The form is picked by how the data starts: "-", a quote, "dword:" or "hex". On failure value
    // may be partly filled, so the caller must drop it.
    const std::string data = Trim(data_text);
    *remove = false;
    if (data == "-") {
        *remove = true;
        return true;
    }
    if (!data.empty() && data[0] == '"') {
        size_t pos = 0;
        std::string text;
        if (!ReadQuoted(data, &pos, &text, reason)) return false;
        if (!Trim(data.substr(pos)).empty()) {
            *reason = "text after the closing quote";
            return false;
        }
        value->type = kTypeSz;
        value->data.assign(text.begin(), text.end());
        // The zero counts towards the stored size: "abc" is kept as 4 bytes, and an empty string
        // as 1.
        value->data.push_back(0);
        return true;
    }
    if (StartsWithNoCase(data, "dword:")) {
        const std::string digits = Trim(data.substr(6));
        // Eight hex digits are exactly 32 bits, so the limit keeps the sum below from overflowing.
        if (digits.empty() || digits.size() > 8) {
            *reason = "dword value needs 1 to 8 hex digits";
            return false;
        }
        uint32_t number = 0;
        for (char c : digits) {
            int d = HexDigit(c);
            if (d < 0) {
                *reason = "bad hex digit in a dword value";
                return false;
            }
            number = number * 16 + static_cast<uint32_t>(d);
        }
        value->type = kTypeDword;
        // Stored low byte first whatever the host's byte order: dword:0000000c becomes 0c 00 00
        // 00.
        value->data = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                       static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
        return true;
    }
    if (StartsWithNoCase(data, "hex")) {
        size_t pos = 3;
        uint32_t type = kTypeBinary;
        if (pos < data.size() && data[pos] == '(') {
            size_t close = data.find(')', pos);
            // Refuses a missing ')', an empty "hex()" and more than 8 digits, which would overflow
            // the 32-bit type.
            if (close == std::string::npos || close == pos + 1 || close - pos - 1 > 8) {
                *reason = "bad type number in hex(N)";
                return false;
            }
            type = 0;
            for (size_t i = pos + 1; i < close; ++i) {
                int d = HexDigit(data[i]);
                if (d < 0) {
                    *reason = "bad type number in hex(N)";
                    return false;
                }
                // N is read as hexadecimal, so hex(2) is type 2 but hex(10) is type 16.
                type = type * 16 + static_cast<uint32_t>(d);
            }
            pos = close + 1;
        }
        // Only "hex" was matched so far, so this is also where a word that merely begins with it
        // is refused.
        if (pos >= data.size() || data[pos] != ':') {
            *reason = "unknown value type";
            return false;
        }
        if (!ReadHexList(data.substr(pos + 1), &value->data, reason)) return false;
        value->type = type;
        return true;
    }
    *reason = "unknown value type";
    return false;
}

// A later line for the same name replaces the whole value, including the spelling of its name, but
// keeps its place in the list. This keeps names unique within a key, which RemoveValue relies on.
void SetValue(KeyEntry *key, Value value) {
    for (Value &v : key->values) {
        if (SameName(v.name, value.name)) {
            v = std::move(value);
            return;
        }
    }
    key->values.push_back(std::move(value));
}

// Stops at the first match, which is enough as SetValue stores a name once. Removing a name that
// is not there does nothing and is not reported.
void RemoveValue(KeyEntry *key, const std::string &name) {
    for (size_t i = 0; i < key->values.size(); ++i) {
        if (SameName(key->values[i].name, name)) {
            key->values.erase(key->values.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

}  // namespace

// Compares byte by byte with Lower, so names of different byte length never match.
bool SameName(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// A variable that is set but empty counts as unset. The pointer may lead into the environment, so
// it must not be freed or kept across a change to the environment.
const char *RegistryFilePath() {
    const char *path = std::getenv(kEnvironmentVariable);
    return (path && *path) ? path : kDefaultPath;
}

namespace {

constexpr char kUtf16LeMark[] = "\xFF\xFE";
constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Writes 1 to 4 bytes by the size of c: U+20AC falls in the third range and gives E2 82 AC. The
// caller keeps c at or below 0x10FFFF and outside the surrogates.
void AppendUtf8(uint32_t c, std::string *out) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// UTF-16LE units after the byte order mark as UTF-8; an unpaired surrogate becomes U+FFFD and an
// odd last byte is dropped.
std::string Utf16LeToUtf8(const std::string &bytes) {
    std::string out;
    out.reserve(bytes.size() / 2);
    // Each byte goes through uint8_t first, since a signed char of 0x80 or more would otherwise
    // spread its sign over the upper bits. It reads bytes i and i + 1, so callers check the
    // bounds.
    auto unit = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
    };
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
            // Ten bits come from each half: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra step of i skips the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (c >= 0xD800 && c < 0xE000) {
            // Only this one unit is replaced; the unit after a lone high half is decoded on its
            // own in the next round.
            c = kReplacementCharacter;
        }
        AppendUtf8(c, &out);
    }
    return out;
}

// The lines of the text without their line ends; a UTF-8 byte order mark is not part of the header.
std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // The <= lets an empty text, or one ending in a newline, yield a last empty line, which is
    // dropped after the loop. An empty text therefore gives no lines at all, and ParseDocument
    // tests for that.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// One pass over a document's lines: the header, then key lines, which open a section, and value
// lines, which go into the section's key. Every line that does not parse is reported and skipped.
class DocumentParser {
  public:
    // Keeps references to lines and file_name, so both must outlive the parser. There must be at
    // least one line, because HeaderOk reads lines_[0] unchecked.
    DocumentParser(const std::vector<std::string> &lines, const std::string &file_name, Document *doc,
                   std::vector<BadLine> *bad)
        : lines_(lines), file_name_(file_name), doc_(doc), bad_(bad) {}

    void Run() {
        if (!HeaderOk()) return;
        for (size_t i = 1; i < lines_.size(); ++i) {
            const std::string line = Trim(lines_[i]);
            if (line.empty() || line[0] == ';') continue;
            if (line[0] == '[')
                KeyLine(i, line);
            else if (line[0] == '"' || line[0] == '@')
                i = ValueLine(i, line);
            else
                Report(i, "neither a key line, a value line nor a comment");
        }
    }

  private:
    // kNone holds before the first key line and after a bad one, and values met then are reported.
    // Under kOtherHive well-formed values are dropped silently.
    enum class Section { kNone, kLocalMachine, kOtherHive };

    void Report(size_t index, const std::string &reason) {
        if (!bad_) return;
        BadLine b;
        b.file = file_name_;
        // The index counts from 0 and reported lines from 1. The text below is the untrimmed line.
        b.line = static_cast<int>(index) + 1;
        b.reason = reason;
        b.text = lines_[index];
        bad_->push_back(b);
    }

    bool HeaderOk() {
        const std::string header = Trim(lines_[0]);
        if (header == kHeaderVersion5 || header == kHeaderVersion4) return true;
        Report(0, std::string("first line is not \"") + kHeaderVersion5 + "\" or \"" + kHeaderVersion4 +
                      "\"; the whole file is ignored");
        return false;
    }

    // "[HIVE\path]": opens the key's section (HKEY_LOCAL_MACHINE) or a section that is skipped.
    void KeyLine(size_t index, const std::string &line) {
        // The old section is closed before anything is checked, so each early return leaves kNone
        // and the values under a bad key line cannot land in the previous key.
        section_ = Section::kNone;
        after_bad_key_ = true;
        if (line.back() != ']') return Report(index, "key line without its closing ']'");
        // The line starts with '[' and ends with ']', so it has at least two characters and the
        // subtraction cannot wrap.
        const std::string inner = line.substr(1, line.size() - 2);
        if (!inner.empty() && inner[0] == '-')
            return Report(index, "key removal is not supported in a read-only registry file");
        const size_t slash = inner.find('\\');
        // Without a backslash slash is npos and the whole text is the hive, so
        // "[HKEY_LOCAL_MACHINE]" opens the entry with the empty path.
        const std::string hive = inner.substr(0, slash);
        const std::string path = slash == std::string::npos ? "" : NormalisePath(inner.substr(slash + 1));
        if (SameName(hive, kLocalMachine)) {
            OpenKey(path);
            return;
        }
        for (const char *other : kOtherHives) {
            if (SameName(hive, other)) {
                section_ = Section::kOtherHive;
                after_bad_key_ = false;
            }
        }
        if (section_ == Section::kNone) Report(index, "unknown hive \"" + hive + "\"");
    }

    // A key listed again continues its earlier section, so removals reach earlier values.
    void OpenKey(const std::string &path) {
        key_ = nullptr;
        for (KeyEntry &entry : doc_->keys)
            if (SameName(entry.path, path)) key_ = &entry;
        if (!key_) {
            // Adding an entry may move the whole vector, so key_ is taken again afterwards and no
            // older pointer into keys may be used.
            doc_->keys.push_back(KeyEntry{path, {}});
            key_ = &doc_->keys.back();
        }
        section_ = Section::kLocalMachine;
        after_bad_key_ = false;
    }

    // "Name"=data or @=data, with hex lists continued over trailing backslashes; returns the
    // index of the last line the value took.
    size_t ValueLine(size_t index, const std::string &line) {
        Value value;
        size_t pos = 0;
        std::string reason;
        if (line[0] == '@') {
            pos = 1;
        } else if (!ReadQuoted(line, &pos, &value.name, &reason)) {
            // No continuation has been joined yet, so any lines that follow on from this value are
            // read as lines of their own.
            Report(index, reason);
            return index;
        }
        while (pos < line.size() && IsSpace(line[pos])) ++pos;
        if (pos >= line.size() || line[pos] != '=') {
            Report(index, "value name without '='");
            return index;
        }
        std::string data = line.substr(pos + 1);
        size_t last = index;
        // Only hex data continues, so a backslash ending any other form never swallows the next
        // line.
        if (StartsWithNoCase(Trim(data), "hex")) {
            // "hex:01,\" followed by "02" becomes "hex:01,02" with last one further on. On the
            // file's last line the backslash stays and makes ReadData refuse the list.
            while (!data.empty() && data.back() == '\\' && last + 1 < lines_.size()) {
                data.pop_back();
                data += Trim(lines_[++last]);
            }
        }
        bool remove = false;
        // Data is parsed before the section is looked at, so malformed data is reported under
        // other hives too.
        if (!ReadData(data, &value, &remove, &reason)) {
            Report(index, reason);
        } else if (section_ == Section::kNone) {
            Report(index, after_bad_key_ ? "value of a key line that did not parse" : "value before any key line");
        } else if (section_ == Section::kLocalMachine) {
            if (remove)
                RemoveValue(key_, value.name);
            else
                SetValue(key_, std::move(value));
        }
        // Returned after a failure as well, so the joined lines of a bad value are skipped with it
        // and give one report.
        return last;
    }

    const std::vector<std::string> &lines_;
    const std::string &file_name_;
    Document *doc_;
    std::vector<BadLine> *bad_;
    Section section_ = Section::kNone;
    bool after_bad_key_ = false;  // the last key line did not parse
    // Points into doc_->keys and is used only while section_ is kLocalMachine, which OpenKey sets
    // together with it.
    KeyEntry *key_ = nullptr;
};

}  // namespace

std::string DocumentText(const std::string &bytes) {
    // compare limits itself to the bytes present, so input shorter than the mark is returned as it
    // is.
    return bytes.compare(0, 2, kUtf16LeMark) == 0 ? Utf16LeToUtf8(bytes) : bytes;
}

void ParseDocument(const std::string &text, const std::string &file_name, Document *doc,
                   std::vector<BadLine> *bad) {
    // Entries of an earlier parse are dropped first, so a bad header or an empty text leaves an
    // empty document.
    doc->keys.clear();
    const std::vector<std::string> lines = SplitLines(DocumentText(text));
    if (lines.empty()) {
        if (bad) bad->push_back(BadLine{file_name, 1, "empty file: no registry header", ""});
        return;
    }
    DocumentParser(lines, file_name, doc, bad).Run();
}

bool ReadDocument(const char *file_name, Document *doc, std::vector<BadLine> *bad) {
    doc->keys.clear();
    auto refuse = [&](const char *reason) {
        if (bad) bad->push_back(BadLine{file_name, 0, reason, ""});
        return false;
    };
    // A FIFO would block the read for good and a device such as /dev/zero never end: only a
    // regular file, and one of a bounded size.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(file_name, ec);
    // A file that is missing or cannot be examined gives false with no entry in bad, unlike the
    // refusals below.
    if (ec || !std::filesystem::exists(status)) return false;
    if (!std::filesystem::is_regular_file(status)) return refuse("not a regular file");
    std::FILE *file = std::fopen(file_name, "rb");
    if (!file) return false;
    std::string text;
    char chunk[4096];
    size_t n;
    while (text.size() <= kMaxFileSize && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    // fread returns 0 both at the end and on an error, so the error flag is what tells a cut-off
    // read from a complete one; it must be read before fclose.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return false;
    // The loop stops once the text passes the limit, so a file that grows while being read is
    // caught too. Exactly 4 MiB is accepted.
    if (text.size() > kMaxFileSize) return refuse("larger than a registry file may be (4 MiB)");
    ParseDocument(text, file_name, doc, bad);
    return true;
}

Key FindKey(const Document &doc, const char *path) {
    Key key;
    // A null path means the root, which exists as soon as the document lists any key.
    const std::string wanted = NormalisePath(path ? path : "");
    for (const KeyEntry &entry : doc.keys) {
        if (SameName(entry.path, wanted)) {
            key.exists = true;
            // The values are copied, so the result stays valid after the document is gone;
            // OpenRegistryKey depends on this. A key known only through its subkeys exists with no
            // values.
            key.values = entry.values;
        } else if (wanted.empty() ||
                   (entry.path.size() > wanted.size() && entry.path[wanted.size()] == '\\' &&
                    SameName(entry.path.substr(0, wanted.size()), wanted))) {
            // A listed subkey implies its parent keys.
            key.exists = true;
        }
    }
    return key;
}

// A null name asks for the default value, stored under "". The result points into key, so it is
// valid only while key lives and its values are unchanged.
const Value *FindValue(const Key &key, const char *name) {
    const std::string wanted = name ? name : "";
    for (const Value &v : key.values)
        if (SameName(v.name, wanted)) return &v;
    return nullptr;
}

}  // namespace zumf::registry_file
