// SPDX-License-Identifier: MIT
#include "bus_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "portability.h"

namespace skeinsim {

namespace {

constexpr char kDevicesKey[] = "devices";
constexpr char kRomKey[] = "rom";
constexpr char kMemoryKey[] = "memory";
constexpr char kStatusKey[] = "status";
constexpr char kAlarmKey[] = "alarm";
constexpr size_t kReadChunk = 16384;

// An unset variable and one set to nothing look the same to the caller, so BusDirectory falls back
// to the default folder for both.
std::string EnvOrEmpty(const char *name) {
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

int LineAt(const std::string &text, size_t offset) {
    int line = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i)
        if (text[i] == '\n') ++line;
    return line;
}

// Where each element of the top-level "devices" array starts and ends in the source text, so that
// errors about a device can name its line. The text is known to be valid JSON here.
struct DeviceSpan {
    size_t begin = 0;
    size_t end = 0;
};

// Walks the text once and tracks bracket depth: the top object is depth 1, the "devices" array
// depth 2 and each device object in it depth 3. Objects nested inside a device are deeper and add
// no span.
std::vector<DeviceSpan> FindDeviceSpans(const std::string &text) {
    std::vector<DeviceSpan> spans;
    int depth = 0;
    bool in_devices = false;
    std::string last_string, key_at_top;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Strings are consumed whole, so brackets and colons inside them don't disturb the depth.
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // string.
        if (c == '"') {
            std::string s;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
                if (i < text.size()) s += text[i];
            }
            last_string = s;
        } else if (c == ':' && depth == 1) {
            // At depth 1 a colon follows a key of the top object, so the string read last is that
            // key. Colons inside devices are deeper and leave it alone.
            key_at_top = last_string;
        } else if (c == '[' || c == '{') {
            ++depth;
            if (c == '[' && depth == 2 && key_at_top == kDevicesKey) in_devices = true;
            if (c == '{' && depth == 3 && in_devices) spans.push_back(DeviceSpan{i, text.size()});
        } else if (c == ']' || c == '}') {
            // Closing brackets are tested before depth drops, opening ones after it rises, so both
            // ends of a device see depth 3.
            if (c == '}' && depth == 3 && in_devices && !spans.empty()) spans.back().end = i;
            if (c == ']' && depth == 2) in_devices = false;
            --depth;
        }
    }
    return spans;
}

class Reporter {
  public:
    // Keeps references to path and text, so both must outlive the reporter. LoadBusFile builds it
    // before parsing, so the scan also runs over malformed text, where its bounds checks end it; a
    // parse error is reported through At alone, without the spans.
    Reporter(const std::string &path, const std::string &text) : path_(path), text_(text), spans_(FindDeviceSpans(text)) {}

    // Line of a key inside device index (the device's first line when the key is not found).
    int DeviceLine(size_t index, const char *key = nullptr) const {
        if (index >= spans_.size()) return 1;
        const DeviceSpan &span = spans_[index];
        if (key) {
            // The quotes are part of the search, so "rom" does not match inside a longer key. A
            // match at or past the span's end belongs to a later device and is dropped in favour
            // of this device's first line.
            size_t at = text_.find(std::string("\"") + key + "\"", span.begin);
            if (at != std::string::npos && at < span.end) return LineAt(text_, at);
        }
        return LineAt(text_, span.begin);
    }
    int KeyLine(const char *key) const {
        size_t at = text_.find(std::string("\"") + key + "\"");
        return at == std::string::npos ? 1 : LineAt(text_, at);
    }
    std::string At(int line, const std::string &message) const {
        return path_ + ":" + std::to_string(line) + ": " + message;
    }

  private:
    const std::string &path_;
    const std::string &text_;
    std::vector<DeviceSpan> spans_;
};

bool HexNibble(char c, uint8_t *out) {
    if (c >= '0' && c <= '9') *out = static_cast<uint8_t>(c - '0');
    else if (c >= 'a' && c <= 'f') *out = static_cast<uint8_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') *out = static_cast<uint8_t>(c - 'A' + 10);
    else return false;
    return true;
}

bool BytesFromHex(const std::string &hex, std::vector<uint8_t> *out, std::string *why) {
    // Rejecting odd lengths first keeps hex[i + 1] in range below. An empty string passes and
    // gives no bytes. When a bad digit is met later, *out keeps the bytes decoded before it.
    if (hex.size() % 2) {
        *why = "odd number of hex digits";
        return false;
    }
    out->clear();
    out->reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        uint8_t hi = 0, lo = 0;
        // Testing the high digit again tells which of the two failed. Positions count from 0:
        // "A10G" passes the first pair, then fails on the low digit at i = 2 and reports position
        // 3.
        if (!HexNibble(hex[i], &hi) || !HexNibble(hex[i + 1], &lo)) {
            *why = "not a hex digit at position " + std::to_string(HexNibble(hex[i], &hi) ? i + 1 : i);
            return false;
        }
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Writes upper case, while HexNibble accepts both cases, so a file with lower-case hex loads and
// comes back in upper case when saved.
std::string BytesToHex(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The parser's own text without its exception prefix and position ("syntax error while parsing ...").
std::string ParseMessage(const char *what) {
    std::string message = what;
    // Drops the bracketed exception name first. Only a parse error also loses the text up to the
    // first ": ", which is its position; an out_of_range message such as "number overflow parsing
    // '1E400'" keeps its wording, and LoadBusFile relies on the quotes in it.
    size_t at = message.find("]");
    if (at != std::string::npos) message = message.substr(at + 1);
    at = message.find(": ");
    if (message.find("parse error") != std::string::npos && at != std::string::npos) message = message.substr(at + 2);
    while (!message.empty() && message.front() == ' ') message.erase(message.begin());
    // The parser quotes everything it read of the bad token, which may be a whole memory image:
    // keep its end, where the fault is.
    constexpr char kLastRead[] = "last read: '";
    constexpr size_t kQuoteKept = 24;
    const size_t quote = message.find(kLastRead);
    if (quote != std::string::npos) {
        // sizeof counts the terminating zero, hence the - 1: begin is the first character after
        // the opening quote. Only when more than 24 characters lie between it and the last quote
        // is the front replaced by "...".
        const size_t begin = quote + sizeof kLastRead - 1;
        const size_t end = message.rfind('\'');
        if (end != std::string::npos && end > begin + kQuoteKept)
            message = message.substr(0, begin) + "..." + message.substr(end - kQuoteKept);
    }
    return message;
}

// Fills *device key by key and stops at the first error, with *error naming the device (counted
// from 1) and its line. The record may be half filled then, and the caller discards it.
bool ParseDevice(const nlohmann::json &j, size_t index, const Reporter &report, DeviceRecord *device,
                 std::string *error) {
    auto fail = [&](const char *key, const std::string &message) {
        *error = report.At(report.DeviceLine(index, key), "device " + std::to_string(index + 1) + ": " + message);
        return false;
    };
    if (!j.is_object()) return fail(nullptr, "not an object");
    // Kept in the record because LoadBusFile names this line when a later device repeats the same
    // rom.
    device->line = report.DeviceLine(index);
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &key = it.key();
        const nlohmann::json &value = it.value();
        std::string why;
        if (key == kRomKey) {
            if (!value.is_string()) return fail(kRomKey, "\"rom\" is not a string");
            if (!RomFromHex(value.get<std::string>(), &device->rom))
                return fail(kRomKey, "\"rom\" must be 16 hex digits, got \"" + value.get<std::string>() + "\"");
            // The CRC8 of the first 7 bytes is the value the eighth must have for the whole to
            // give 0, so the message can state the expected byte.
            if (!RomValid(device->rom))
                return fail(kRomKey, "\"rom\" " + value.get<std::string>() + " has a bad CRC8 (last byte should be " +
                                         BytesToHex({RomCrc8(device->rom.data(), 7)}) + ")");
        } else if (key == kMemoryKey || key == kStatusKey) {
            bool memory = key == kMemoryKey;
            if (!value.is_string()) return fail(key.c_str(), "\"" + key + "\" is not a string");
            // The flag is set only after the hex has decoded. It tells a present but empty
            // "memory" from an absent one, and the saver writes the key only when it is set.
            if (!BytesFromHex(value.get<std::string>(), memory ? &device->memory : &device->status, &why))
                return fail(key.c_str(), "\"" + key + "\": " + why);
            (memory ? device->has_memory : device->has_status) = true;
        } else if (key == kAlarmKey) {
            if (!value.is_boolean()) return fail(kAlarmKey, "\"alarm\" must be true or false");
            device->alarm = value.get<bool>();
        } else {
            device->extra[key] = value;
        }
    }
    // Checked after the loop, so a bad value in another key is reported before a missing rom.
    // Without this check the record would go on with its default rom.
    if (!j.contains(kRomKey)) return fail(nullptr, "no \"rom\"");
    return true;
}

}  // namespace

std::string BusDirectory() {
    std::string dir = EnvOrEmpty("SKEINSIM_DIR");
    if (!dir.empty()) return dir;
    return os::DefaultBusDirectory();
}

std::string BusFilePath(int port) { return BusDirectory() + "/bus" + std::to_string(port) + ".json"; }

// Works from the lowest bit up: the register shifts right, and 0x8C is mixed in when a 1 falls
// out. For the single byte 0x01 the steps are 8C, 46, 23, 9D, C2, 61, BC and 5E, so the result is
// 0x5E.
uint8_t RomCrc8(const uint8_t *data, size_t length) {
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
    }
    return crc;
}

// Running the CRC over its own value clears the register: the last byte cancels it in the XOR, and
// shifting zero leaves zero.
bool RomValid(const RomBytes &rom) { return RomCrc8(rom.data(), rom.size()) == 0; }

std::string RomToHex(const RomBytes &rom) { return BytesToHex(std::vector<uint8_t>(rom.begin(), rom.end())); }

// The length test guarantees exactly 8 bytes, so the copy fits the array. *rom is untouched on
// failure. The CRC is not checked here; callers use RomValid for that.
bool RomFromHex(const std::string &hex, RomBytes *rom) {
    std::vector<uint8_t> bytes;
    std::string why;
    if (hex.size() != 16 || !BytesFromHex(hex, &bytes, &why)) return false;
    std::copy(bytes.begin(), bytes.end(), rom->begin());
    return true;
}

bool LoadBusFile(const std::string &path, BusFileData *out, std::string *error) {
    // A FIFO or a device would block or never end: only a regular file of a bounded size is read.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status)) {
        if (!std::filesystem::is_regular_file(status)) {
            *error = path + ":0: not a regular file";
            return false;
        }
        const uintmax_t size = std::filesystem::file_size(path, ec);
        if (!ec && size > kMaxBusFileSize) {
            *error = path + ":0: larger than a bus file may be (" + std::to_string(kMaxBusFileSize >> 20) + " MiB)";
            return false;
        }
    }
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ":0: " + (errno == ENOENT || errno == 0 ? std::string("no such bus file") : std::strerror(errno));
        return false;
    }
    // Read no more than the limit, should the file have grown since.
    std::string text;
    char chunk[kReadChunk];
    while (text.size() <= kMaxBusFileSize && in.read(chunk, sizeof chunk).gcount() > 0)
        text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxBusFileSize) {
        *error = path + ":0: larger than a bus file may be (" + std::to_string(kMaxBusFileSize >> 20) + " MiB)";
        return false;
    }
    Reporter report(path, text);

    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error &e) {
        *error = report.At(LineAt(text, e.byte > 0 ? e.byte - 1 : 0), ParseMessage(e.what()));
        return false;
    } catch (const nlohmann::json::out_of_range &e) {
        // A number too large for a double ("1E400"); the message quotes it, which finds its line.
        const std::string message = ParseMessage(e.what());
        const size_t open = message.find('\''), close = message.rfind('\'');
        const size_t at = open < close ? text.find(message.substr(open + 1, close - open - 1)) : std::string::npos;
        *error = report.At(at == std::string::npos ? 1 : LineAt(text, at), message);
        return false;
    }
    if (!doc.is_object()) {
        *error = report.At(1, "a bus file is an object with a \"devices\" array");
        return false;
    }
    BusFileData data;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (it.key() != kDevicesKey) {
            if (it.key() == kRealTimeKey && !it.value().is_boolean()) {
                *error = report.At(report.KeyLine(kRealTimeKey), "\"real_time\" must be true or false");
                return false;
            }
            data.extra[it.key()] = it.value();
            continue;
        }
        if (!it.value().is_array()) {
            *error = report.At(report.KeyLine(kDevicesKey), "\"devices\" is not an array");
            return false;
        }
        size_t index = 0;
        for (const nlohmann::json &j : it.value()) {
            DeviceRecord device;
            if (!ParseDevice(j, index, report, &device, error)) return false;
            for (size_t k = 0; k < data.devices.size(); ++k) {
                if (data.devices[k].rom == device.rom) {
                    *error = report.At(report.DeviceLine(index, kRomKey),
                                       "device " + std::to_string(index + 1) + ": rom " + RomToHex(device.rom) +
                                           " appears twice (first on line " + std::to_string(data.devices[k].line) + ")");
                    return false;
                }
            }
            data.devices.push_back(std::move(device));
            ++index;
        }
    }
    *out = std::move(data);
    return true;
}

namespace {

// A value as the saver writes it nested `indent` levels deep (dump(1) puts no newline in strings).
void AppendIndented(std::string *out, const std::string &text, int indent) {
    size_t from = 0;
    // Copies up to and including each newline, then adds the indent, so the first line gets none:
    // the caller has already placed it. With indent 2, "{\n \"a\": 1\n}" becomes "{\n   \"a\": 1\n
    // }".
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
        out->append(text, from, at + 1 - from);
        out->append(static_cast<size_t>(indent), ' ');
        from = at + 1;
    }
    out->append(text, from, std::string::npos);
}

void AppendKey(std::string *out, const std::string &key, int indent) {
    // The key goes through the json serialiser so that quotes, backslashes and control characters
    // in it are escaped.
    out->append(static_cast<size_t>(indent), ' ');
    *out += nlohmann::json(key).dump();
    *out += ": ";
}

bool WriteBusText(const std::string &path, const std::string &text, std::string *error, bool keep_temp);

const char kTempInfix[] = ".tmp.";
// Random letters of a temporary file's name: enough that another user cannot guess it and plant
// the name first, a few tries for the names that exist already.
constexpr int kTempNameLetters = 12;
constexpr int kTempNameAttempts = 100;

// A new temporary file beside path, under a name nobody had; -1 with errno set on failure.
int CreateTemp(const std::string &path, std::string *temp) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mutex mutex;
    static std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        std::string name = path + kTempInfix;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (int i = 0; i < kTempNameLetters; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        }
        const int fd = os::CreateNew(name);
        if (fd >= 0) {
            *temp = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// The temporary files that saves with keep_temp reuse, by bus file: this process made them.
std::mutex g_kept_mutex;
std::map<std::string, std::string> g_kept_temps;

std::string KeptTemp(const std::string &path) {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    auto it = g_kept_temps.find(path);
    return it == g_kept_temps.end() ? std::string() : it->second;
}

void KeepTemp(const std::string &path, const std::string &temp) {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    if (temp.empty())
        g_kept_temps.erase(path);
    else
        g_kept_temps[path] = temp;
}

}  // namespace

void RemoveUnfinishedSaves(const std::string &path) {
    const std::filesystem::path target(path);
    const std::string prefix = target.filename().string() + kTempInfix;
    std::error_code ec;
    std::filesystem::directory_iterator it(target.has_parent_path() ? target.parent_path() : ".", ec);
    if (ec) return;
    for (const std::filesystem::directory_entry &entry : it) {
        const std::string name = entry.path().filename().string();
        // Matches the temporary files of any process, this one included: for bus3.json a name like
        // bus3.json.tmp.4711. Something must follow the prefix. A file that cannot be removed is
        // skipped and the rest are still tried.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            std::error_code remove_ec;
            std::filesystem::remove(entry.path(), remove_ec);
        }
    }
}

// Keeps *hex equal to the hex form of *last, and *last equal to the bytes of the latest call. The
// in-place patching below depends on both, so the two must change together.
void DeviceEntryText::UpdateHex(bool present, const std::vector<uint8_t> &bytes, bool *was_present,
                                std::vector<uint8_t> *last, std::string *hex) {
    static const char digits[] = "0123456789ABCDEF";
    if (!present) {
        *was_present = false;
        last->clear();
        hex->clear();
        return;
    }
    // Bytes that have just appeared or changed in number are converted in full. After this test
    // both vectors have the same length and *hex is twice as long, so the indexing below stays in
    // range.
    if (!*was_present || last->size() != bytes.size()) {
        *was_present = true;
        *last = bytes;
        *hex = BytesToHex(bytes);
        return;
    }
    // Usually one byte changed: memcmp skips the equal blocks quickly, a byte loop would not.
    constexpr size_t kBlock = 256;
    for (size_t start = 0; start < bytes.size(); start += kBlock) {
        const size_t end = std::min(bytes.size(), start + kBlock);
        // Byte i has its digits at 2i and 2i + 1: a change in byte 300 is found in the block
        // starting at 256 and rewrites characters 600 and 601.
        if (std::memcmp(last->data() + start, bytes.data() + start, end - start) == 0) continue;
        for (size_t i = start; i < end; ++i) {
            if ((*last)[i] == bytes[i]) continue;
            (*last)[i] = bytes[i];
            (*hex)[2 * i] = digits[bytes[i] >> 4];
            (*hex)[2 * i + 1] = digits[bytes[i] & 15];
        }
    }
}

// Known keys first, in a fixed order, then the kept ones; the layout of nlohmann's dump(1).
void DeviceEntryText::Update(const DeviceRecord &d) {
    // The cached hex must be current before the text is put together from it. The text itself is
    // rebuilt on every call; what is saved is the hex conversion.
    UpdateHex(d.has_memory, d.memory, &has_memory_, &memory_, &memory_hex_);
    UpdateHex(d.has_status, d.status, &has_status_, &status_, &status_hex_);
    std::string &t = text_;
    t.clear();
    t.reserve(memory_hex_.size() + status_hex_.size() + 128);
    t += "{\n \"rom\": \"";
    t += RomToHex(d.rom);
    t += '"';
    if (d.has_memory) {
        t += ",\n \"memory\": \"";
        t += memory_hex_;
        t += '"';
    }
    if (d.has_status) {
        t += ",\n \"status\": \"";
        t += status_hex_;
        t += '"';
    }
    t += ",\n \"alarm\": ";
    t += d.alarm ? "true" : "false";
    if (d.extra.is_object()) {
        for (auto it = d.extra.begin(); it != d.extra.end(); ++it) {
            const std::string &key = it.key();
            // Skips keys already written above, which would otherwise appear twice. A "memory" or
            // "status" in extra is written only if the record has no such bytes of its own.
            if (key == kRomKey || key == kAlarmKey || (key == kMemoryKey && d.has_memory) ||
                (key == kStatusKey && d.has_status))
                continue;
            t += ",\n";
            AppendKey(&t, key, 1);
            AppendIndented(&t, it.value().dump(1), 1);
        }
    }
    t += "\n}";
}

// Starts from empty entries, so every device is serialised in full, and leaves keep_temp false:
// the save is flushed to the disk before it returns.
bool SaveBusFile(const std::string &path, const BusFileData &data, std::string *error) {
    std::vector<DeviceEntryText> entries(data.devices.size());
    for (size_t i = 0; i < data.devices.size(); ++i) entries[i].Update(data.devices[i]);
    return SaveBusFileEntries(path, entries, data.extra, error);
}

bool SaveBusFileEntries(const std::string &path, const std::vector<DeviceEntryText> &entries,
                        const nlohmann::json &extra, std::string *error, bool keep_temp) {
    size_t size = 64;
    for (const DeviceEntryText &e : entries) size += e.text().size() + 64;
    std::string text;
    text.reserve(size);
    text += "{\n \"devices\": [";
    for (size_t i = 0; i < entries.size(); ++i) {
        // An entry's text starts at column 0, while array elements sit two levels deep. The first
        // line gets its two spaces here, the others from AppendIndented.
        text += i ? ",\n  " : "\n  ";
        AppendIndented(&text, entries[i].text(), 2);
    }
    text += entries.empty() ? "]" : "\n ]";
    if (extra.is_object()) {
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            // The array has been written from the entries, so a "devices" key in extra would be a
            // second one.
            if (it.key() == kDevicesKey) continue;
            text += ",\n";
            AppendKey(&text, it.key(), 1);
            AppendIndented(&text, it.value().dump(1), 1);
        }
    }
    text += "\n}\n";
    return WriteBusText(path, text, error, keep_temp);
}

void RemoveBusFileTemp(const std::string &path) {
    const std::string temp = KeptTemp(path);
    KeepTemp(path, "");
    if (!temp.empty()) unlink(temp.c_str());
}

// A missing key or a value that is not a boolean counts as false, so this also works on data that
// did not come through LoadBusFile.
bool RealTime(const BusFileData &data) {
    auto it = data.extra.find(kRealTimeKey);
    return it != data.extra.end() && it->is_boolean() && it->get<bool>();
}

namespace {

// For bus3.json this is bus3.edit.lock in the same folder. The lock needs a file of its own
// because a save replaces the bus file, and a lock on that would stay with the replaced one.
std::string EditLockPath(const std::string &bus_path) {
    const std::filesystem::path bus(bus_path);
    return (bus.parent_path() / (bus.stem().string() + ".edit.lock")).string();
}

bool NoWriteAccess(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

BusEditLock::BusEditLock(const std::string &bus_path) : path_(EditLockPath(bus_path)) {}

// Unlock comes first because it needs the descriptor that Close gives up.
BusEditLock::~BusEditLock() {
    Unlock();
    Close();
}

// Tries in turn to open the lock file, to create its folder and open again, and to open it for
// reading only. If the file is missing and cannot be made, it succeeds with fd_ at -1 and
// unlocked_folder_ set, and Lock then skips the system lock.
bool BusEditLock::Open(std::string *error) {
    owner_ = os::ProcessId();
    unlocked_folder_ = false;
    fd_ = os::OpenLockFile(path_);
    // The result of creating the folder is not looked at: the second open sets errno again, and
    // the checks below go by that.
    if (fd_ < 0 && errno == ENOENT) {
        std::error_code ec;
        const std::filesystem::path lock(path_);
        if (lock.has_parent_path()) std::filesystem::create_directories(lock.parent_path(), ec);
        fd_ = os::OpenLockFile(path_);
    }
    if (fd_ >= 0) return true;
    // Missing in a folder this process may not write (ENOENT once the open fell back to reading).
    if (NoWriteAccess(errno) || errno == ENOENT) {
        fd_ = os::OpenLockFileReadOnly(path_);
        if (fd_ >= 0) return true;
        if (errno == ENOENT) {
            unlocked_folder_ = true;
            return true;
        }
    }
    if (error) *error = path_ + ":0: cannot open lock file: " + std::strerror(errno);
    return false;
}

void BusEditLock::Close() {
    // A forked child drops its copy without unlocking: the lock belongs to the open file it shares.
    if (fd_ >= 0) os::CloseFile(fd_);
    fd_ = -1;
    unlocked_folder_ = false;
}

bool BusEditLock::Lock(std::string *error) {
    // Holds are not counted: a second Lock returns at once, and a single Unlock releases it.
    if (held_) return true;
    // Opens the file on first use, and again in a forked child, whose inherited descriptor shares
    // the parent's lock and so would not exclude the parent.
    if ((fd_ < 0 && !unlocked_folder_) || owner_ != os::ProcessId()) {
        Close();
        if (!Open(error)) return false;
    }
    if (!unlocked_folder_ && !os::LockWithin(fd_, kWaitMs)) {
        if (error)
            *error = path_ + ":0: another process has held the bus file's edit lock for " + std::to_string(kWaitMs / 1000) +
                     " s";
        return false;
    }
    held_ = true;
    return true;
}

void BusEditLock::Unlock() {
    if (!held_) return;
    held_ = false;
    // In a forked child only the flag is cleared. Unlocking the shared open file there would
    // release the lock the parent still counts on.
    if (fd_ >= 0 && !unlocked_folder_ && owner_ == os::ProcessId()) os::Unlock(fd_);
}

namespace {

// Bytes both sides changed are merged one by one where base, ours and theirs cover the same bytes;
// otherwise the file's version stands.
void MergeBytes(bool base_has, const std::vector<uint8_t> &base, bool ours_has, const std::vector<uint8_t> &ours,
                bool *theirs_has, std::vector<uint8_t> *theirs) {
    // If the session changed nothing, the file's version stands. If only the session changed
    // something, its version is taken whole, including a new length or a removal.
    if (ours_has == base_has && ours == base) return;
    if (*theirs_has == base_has && *theirs == base) {
        *theirs_has = ours_has;
        *theirs = ours;
        return;
    }
    if (!base_has || !ours_has || !*theirs_has || base.size() != ours.size() || theirs->size() != ours.size()) return;
    // With base 00 00, ours 11 22 and theirs 33 00 the result is 33 22: the file changed the first
    // byte and keeps it, and the second takes the session's value.
    for (size_t i = 0; i < ours.size(); ++i)
        if ((*theirs)[i] == base[i]) (*theirs)[i] = ours[i];
}

void MergeObject(const nlohmann::json &base, const nlohmann::json &ours, nlohmann::json *theirs) {
    auto value_of = [](const nlohmann::json &object, const std::string &key) -> const nlohmann::json * {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    auto same = [](const nlohmann::json *a, const nlohmann::json *b) { return a == b || (a && b && *a == *b); };
    // Keys of base and ours, each once. A key found only in the file is not in the list and so
    // stays as it is.
    std::vector<std::string> keys;
    for (auto it = base.begin(); it != base.end(); ++it) keys.push_back(it.key());
    for (auto it = ours.begin(); it != ours.end(); ++it)
        if (!base.contains(it.key())) keys.push_back(it.key());
    for (const std::string &key : keys) {
        // A null pointer stands for an absent key, so additions and removals compare like changed
        // values. From base {"t":1}, ours {"t":2} and theirs {"t":1,"n":5} comes {"t":2,"n":5}. If
        // both sides changed a key and not all three values are objects, the file's stays.
        const nlohmann::json *b = value_of(base, key), *o = value_of(ours, key), *t = value_of(*theirs, key);
        if (same(o, b)) continue;
        if (same(t, b)) {
            if (o)
                (*theirs)[key] = *o;
            else
                theirs->erase(key);
        } else if (b && o && t && b->is_object() && o->is_object() && t->is_object()) {
            MergeObject(*b, *o, &(*theirs)[key]);
        }
    }
}

}  // namespace

void MergeDeviceChanges(const DeviceRecord &base, const DeviceRecord &ours, DeviceRecord *theirs) {
    MergeBytes(base.has_memory, base.memory, ours.has_memory, ours.memory, &theirs->has_memory, &theirs->memory);
    MergeBytes(base.has_status, base.status, ours.has_status, ours.status, &theirs->has_status, &theirs->status);
    // The alarm has two values, so if both sides changed it they already agree and nothing is left
    // to settle.
    if (ours.alarm != base.alarm && theirs->alarm == base.alarm) theirs->alarm = ours.alarm;
    if (base.extra.is_object() && ours.extra.is_object() && theirs->extra.is_object())
        MergeObject(base.extra, ours.extra, &theirs->extra);
}

bool SameDeviceState(const DeviceRecord &a, const DeviceRecord &b) {
    return a.rom == b.rom && a.has_memory == b.has_memory && a.memory == b.memory && a.has_status == b.has_status &&
           a.status == b.status && a.alarm == b.alarm && a.extra == b.extra;
}

bool SyncBusFile(const std::string &path, std::string *error) {
    const int fd = os::OpenForReading(path);
    bool synced = fd >= 0 && os::SyncFile(fd);
    // Saved at once because close may overwrite errno, and the message needs the reason of the
    // call that failed.
    int saved = errno;
    if (fd >= 0) close(fd);
    if (synced) {
        synced = os::SyncFolderOf(path);
        saved = errno;
    }
    if (!synced) *error = path + ":0: cannot flush it to the disk: " + std::strerror(saved);
    errno = saved;
    return synced;
}

namespace {

bool WriteBusText(const std::string &path, const std::string &text, std::string *error, bool keep_temp) {
    // Temporary file beside the target, then rename: readers see the old or the new file, never half.
    // Every failure leaves errno as the failing call set it, for the caller's report.
    std::string temp;
    auto fail = [&](const std::string &message, bool remove_temp) {
        const int saved = errno;
        *error = message + std::strerror(saved);
        if (remove_temp) {
            unlink(temp.c_str());
            if (keep_temp) KeepTemp(path, "");
        }
        errno = saved;
        return false;
    };
    const std::string refusal = os::ReplaceRefusal(path);
    if (!refusal.empty()) {
        *error = path + ":0: cannot save: " + refusal;
        errno = EPERM;
        return false;
    }
    int fd = -1;
    if (keep_temp) {
        temp = KeptTemp(path);
        // Gone or replaced since the last save (by anyone): a new one.
        if (!temp.empty()) fd = os::OpenOwnForRewrite(temp);
    }
    if (fd < 0) {
        fd = CreateTemp(path, &temp);
        if (fd < 0 && errno == ENOENT) {
            namespace fs = std::filesystem;
            std::error_code ec;
            fs::path target(path);
            if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
            fd = CreateTemp(path, &temp);
        }
        if (fd < 0) return fail(path + ":0: cannot save (creating " + path + kTempInfix + "...): ", false);
        if (keep_temp) KeepTemp(path, temp);
    }
    // The new version keeps what the old one granted, and to whom.
    os::CopyModeAndGroup(fd, path);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            const int saved = errno;
            close(fd);
            errno = saved;
            return fail(path + ":0: cannot save (writing " + temp + "): ", true);
        }
        done += static_cast<size_t>(n);
    }
    // A one-off save reaches the disk before the rename makes it the bus file, so a power cut
    // leaves the old file or the new one. A session's frequent saves are flushed by SyncBusFile.
    if ((keep_temp && !os::SetFileSize(fd, text.size())) || (!keep_temp && !os::SyncFile(fd))) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return fail(path + ":0: cannot save (writing " + temp + "): ", true);
    }
    if (close(fd) != 0) return fail(path + ":0: cannot save (writing " + temp + "): ", true);
    // A swap leaves the old version in the temporary file, rewritten by the next save; the first save
    // (no bus file yet) and systems without the swap rename.
    if (!(keep_temp && os::SwapIntoPlace(temp, path)) && !os::MoveIntoPlace(temp, path))
        return fail(path + ":0: cannot save (replacing it): ", true);
    // The rename itself lives in the folder.
    if (!keep_temp && !os::SyncFolderOf(path))
        return fail(path + ":0: cannot save (syncing its folder): ", false);
    return true;
}

}  // namespace

}  // namespace skeinsim
