// SPDX-License-Identifier: MIT
// Fuzz target: the POSIX registry file on arbitrary text. The parser, key and value lookups, the
// platform layer's key open and value query with small and large buffers, and QXReadDefaultPort
// reading the same text through the library. No session is started: nothing the fuzzer writes is
// ever loaded as a driver.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "platform/registry_file.h"
#include "zumf32.h"

namespace {

namespace reg = zumf::registry_file;
namespace platform = zumf::platform;

// Checks that three routes to one registry text agree: the parser with its in-memory lookups, the
// platform layer's key open and value query, and QXReadDefaultPort. Each input is parsed from
// memory first, and that document supplies the expected answers for the other two routes. The text
// must be written to the file named by the environment variable before those routes run.
constexpr const char *kPortKey = "Software\\Quentrel\\Zemble ORNA\\3.00";
// These caps bound the work for one input; keys and values past the sixteenth are parsed but not
// looked up one by one.
constexpr size_t kMaxKeys = 16;
constexpr size_t kMaxValues = 16;
// Capacity 0 becomes a size query without a buffer. The others fall below, at or above a value's
// size: 4 bytes just hold a REG_SZ of three digits and its zero byte.
constexpr uint32_t kBufferSizes[] = {0, 1, 4, 255, 4096};

// Names reach the lookups as C strings; one with a zero byte in it cannot be asked for.
bool Nameable(const std::string &name) { return name.find('\0') == std::string::npos; }

void CheckLookups(const reg::Document &doc) {
    for (size_t k = 0; k < doc.keys.size() && k < kMaxKeys; ++k) {
        const reg::KeyEntry &entry = doc.keys[k];
        if (!Nameable(entry.path)) continue;
        const reg::Key key = reg::FindKey(doc, entry.path.c_str());
        if (!key.exists) zumf_fuzz::Fail("a key of the document is not found", static_cast<long long>(k));
        for (size_t v = 0; v < entry.values.size() && v < kMaxValues; ++v) {
            if (!Nameable(entry.values[v].name)) continue;
            const reg::Value *value = reg::FindValue(key, entry.values[v].name.c_str());
            // Only the name is compared, because with a repeated name the lookup may return
            // another value than the one at v.
            if (!value || !reg::SameName(value->name, entry.values[v].name))
                zumf_fuzz::Fail("a value of the key is not found", static_cast<long long>(v));
        }
    }
}

void QueryAll(const char *path, const reg::Key &expected) {
    platform::RegistryKey key = nullptr;
    const bool opened = platform::OpenRegistryKey(path, &key);
    // Both directions count: opening a key the document lacks is as wrong as failing to open one
    // it has.
    if (opened != expected.exists) zumf_fuzz::Fail("key open disagrees with the parsed document", opened);
    if (!opened) return;
    for (size_t v = 0; v < expected.values.size() && v < kMaxValues; ++v) {
        const reg::Value &value = expected.values[v];
        if (!Nameable(value.name)) continue;
        // The expected size and type come from the lookup, not from value, so that a repeated name
        // is judged by the entry the lookup picks.
        const reg::Value *first = reg::FindValue(expected, value.name.c_str());
        const uint32_t needed = static_cast<uint32_t>(first->data.size());
        for (uint32_t capacity : kBufferSizes) {
            // Exactly the stated size, so a write past it is caught by the sanitizer.
            std::vector<uint8_t> buffer(capacity);
            // An empty vector's data() need not be null, so the null pointer of a size query is
            // passed explicitly.
            uint8_t *data = capacity ? buffer.data() : nullptr;
            // The type starts at an unlikely number so that a query leaving it unwritten shows up
            // below. The size goes in as the capacity and must come back as the value's full size.
            uint32_t type = 0xFFFFFFFFu, size = capacity;
            const bool ok = platform::QueryRegistryValue(key, value.name.c_str(), &type, data, &size);
            if (!data) {
                if (!ok || size != needed) zumf_fuzz::Fail("size query without a buffer", size);
            } else if (ok != (needed <= capacity) || size != needed) {
                zumf_fuzz::Fail("value query result or size", size);
            }
            if (type != first->type) zumf_fuzz::Fail("value query type", type);
        }
    }
    platform::CloseRegistryKey(key);
}

// The number a REG_SZ value of one to four decimal digits stands for; -1 for any other value,
// whose conversion the checks leave alone.
int PlainNumber(const reg::Value *value) {
    // Two to five bytes are one to four digits plus the closing zero byte, which keeps the result
    // at 9999 or less, within int16_t.
    if (!value || value->type != reg::kTypeSz || value->data.size() < 2 || value->data.size() > 5) return -1;
    int n = 0;
    // Stops before the last byte, which is checked after the loop. The bytes '4', '2', 0 give 4,
    // then 42.
    for (size_t i = 0; i + 1 < value->data.size(); ++i) {
        const uint8_t c = value->data[i];
        if (c < '0' || c > '9') return -1;
        n = 10 * n + (c - '0');
    }
    return value->data.back() == 0 ? n : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = zumf_fuzz::ScratchDir() + "/registry.reg";
    // Set once per process, since the path stays the same and only the file's contents change
    // between inputs.
    static const bool env_set = setenv(reg::kEnvironmentVariable, path.c_str(), 1) == 0;
    if (!env_set) zumf_fuzz::Fail("cannot set the registry variable");

    const std::string text(reinterpret_cast<const char *>(data), size);
    reg::Document doc;
    std::vector<reg::BadLine> bad;
    reg::ParseDocument(text, "fuzz.reg", &doc, &bad);
    // Bad lines are expected from arbitrary text; the check is only that each one carries a line
    // number counted from 1.
    for (const reg::BadLine &b : bad)
        if (b.line < 1) zumf_fuzz::Fail("bad line without a line number", b.line);
    CheckLookups(doc);

    zumf_fuzz::WriteWholeFile(path, text);
    reg::Document read;
    if (!reg::ReadDocument(path.c_str(), &read, nullptr)) zumf_fuzz::Fail("the written file cannot be read");
    if (read.keys.size() != doc.keys.size()) zumf_fuzz::Fail("file and text parse differently");

    const reg::Key port_key = reg::FindKey(doc, kPortKey);
    // Queried even when the document has no such key, which exercises the failing open.
    QueryAll(kPortKey, port_key);
    for (size_t k = 0; k < doc.keys.size() && k < kMaxKeys; ++k)
        if (Nameable(doc.keys[k].path)) QueryAll(doc.keys[k].path.c_str(), reg::FindKey(doc, doc.keys[k].path.c_str()));

    // Starting at 77 tells an output that was cleared to 0 from one that was never touched.
    int16_t number = 77, type = 77;
    const int16_t result = QXReadDefaultPort(&number, &type);
    zumf_fuzz::ExpectCode("QXReadDefaultPort", result, {ZUMF_OK, ZUMF_NET_NOT_AVAILABLE});
    if ((result == ZUMF_OK) != port_key.exists) zumf_fuzz::Fail("QXReadDefaultPort disagrees on the key", result);
    if (result != ZUMF_OK && (number != 0 || type != 0)) zumf_fuzz::Fail("outputs not cleared without the key");
    // With the key present but the value missing, the output must be 0, not the 77 it started
    // with.
    if (port_key.exists && !reg::FindValue(port_key, "DefaultPortNum") && number != 0)
        zumf_fuzz::Fail("port number without its value", number);
    if (port_key.exists && !reg::FindValue(port_key, "DefaultPortType") && type != 0)
        zumf_fuzz::Fail("port type without its value", type);
    if (port_key.exists) {
        const int expected_number = PlainNumber(reg::FindValue(port_key, "DefaultPortNum"));
        const int expected_type = PlainNumber(reg::FindValue(port_key, "DefaultPortType"));
        // A result of -1 means the text is not a plain number, and the converted output is then
        // not compared.
        if (expected_number >= 0 && number != expected_number) zumf_fuzz::Fail("default port number", number);
        if (expected_type >= 0 && type != expected_type) zumf_fuzz::Fail("default port type", type);
    }
    // A null output must give this code even when the key exists.
    zumf_fuzz::ExpectCode("QXReadDefaultPort(null)", QXReadDefaultPort(nullptr, &type), {ZUMF_NET_NOT_AVAILABLE});
    return 0;
}
