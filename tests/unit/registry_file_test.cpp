// SPDX-License-Identifier: MIT
// The .reg text registry: value types and sizes as Win32 reports them, escapes, case, bad lines
// (ignored by the library, reported with their line numbers), headers, missing files, and the
// platform queries built on it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/registry_file.h"
#include "sim_bus.h"
#include "zumf32.h"

namespace {

using namespace zumf::registry_file;

// Checks the registry text parser and, above it, the platform calls that open and query keys. The
// parser tests hand text to ParseKey, which runs ParseDocument and FindKey, and then look values
// up with FindValue. The RegistryPlatform tests write a real file, name it in ZUMF32_REGISTRY and
// go through OpenRegistryKey and QueryRegistryValue. That variable belongs to the whole process,
// so the fixture sets it before a test and removes it afterwards. Lookup paths such as this one
// carry no hive; the file text puts HKEY_LOCAL_MACHINE in front.
constexpr const char *kKey = "Software\\Quentrel\\Zemble ORNA\\3.00";

// With with_zero the terminator is appended, because the stored size of a string value counts it:
// "abc" is expected as 4 bytes, and "" as the single byte 0.
std::vector<uint8_t> Bytes(const std::string &s, bool with_zero) {
    std::vector<uint8_t> b(s.begin(), s.end());
    if (with_zero) b.push_back(0);
    return b;
}

// The Document is local and gone on return, while callers go on reading the Key, so a Key must not
// depend on the document it was found in. With bad left null, a test takes no interest in the
// ignored lines.
Key ParseKey(const std::string &text, const char *path, std::vector<BadLine> *bad = nullptr) {
    Document doc;
    ParseDocument(text, "test.reg", &doc, bad);
    return FindKey(doc, path);
}

// One value line and what must be stored for it. An empty name stands for the key's default value,
// which the file writes as @.
struct ValueCase {
    const char *line;
    const char *name;
    uint32_t type;
    std::vector<uint8_t> data;
};

TEST(RegistryFile, ValueTypesAndSizes) {
    // The expected data are the exact bytes stored. A dword is little-endian, so 0000000c becomes
    // 0c 00 00 00, and its digits may be in either case. hex(2) keeps its number as the type and
    // its bytes as written, with no terminator added. A backslash at the end of a hex line joins
    // the next one and the indent is skipped, so the wrapped case gives four bytes.
    const std::vector<ValueCase> cases = {
        {"\"Text\"=\"abc\"", "Text", kTypeSz, Bytes("abc", true)},
        {"\"Empty\"=\"\"", "Empty", kTypeSz, {0}},
        {"\"Escaped\"=\"C:\\\\dir\\\\a \\\"b\\\"\"", "Escaped", kTypeSz, Bytes("C:\\dir\\a \"b\"", true)},
        {"\"Level\"=dword:0000000c", "Level", kTypeDword, {0x0c, 0, 0, 0}},
        {"\"Big\"=dword:DEADbeef", "Big", kTypeDword, {0xef, 0xbe, 0xad, 0xde}},
        {"\"Bytes\"=hex:01,02,ff", "Bytes", kTypeBinary, {0x01, 0x02, 0xff}},
        {"\"NoBytes\"=hex:", "NoBytes", kTypeBinary, {}},
        {"\"Expand\"=hex(2):41,00", "Expand", 2, {0x41, 0x00}},
        {"\"Wrapped\"=hex:01,02,\\\n  03,04", "Wrapped", kTypeBinary, {1, 2, 3, 4}},
        {"@=\"default\"", "", kTypeSz, Bytes("default", true)},
        {"\"Spaced name\" = \"x\"", "Spaced name", kTypeSz, Bytes("x", true)},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<BadLine> bad;
        // The line under test needs a header and a key line before it, since a value ahead of the
        // first key is itself a bad line.
        const std::string text = std::string("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\") + kKey +
                                 "]\n" + c.line + "\n";
        Key key = ParseKey(text, kKey, &bad);
        EXPECT_TRUE(bad.empty()) << (bad.empty() ? "" : bad[0].reason);
        ASSERT_TRUE(key.exists);
        const Value *value = FindValue(key, c.name);
        // The pointer is used right below, so a missing value has to end the test here; the cases
        // after it are then not run.
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->type, c.type);
        EXPECT_EQ(value->data, c.data);
    }
}

TEST(RegistryFile, NamesCompareWithoutCase) {
    // The hive, the path and the value name all differ in case from what is looked up, and the key
    // line ends in a backslash that must not count as a further, empty path element.
    const std::string text =
        "REGEDIT4\r\n\r\n[hkey_local_machine\\SOFTWARE\\quentrel\\ZEMBLE orna\\3.00\\]\r\n\"typE1\"=\"drv\"\r\n";
    Key key = ParseKey(text, kKey);
    ASSERT_TRUE(key.exists);
    const Value *value = FindValue(key, "TYPE1");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->data, Bytes("drv", true));  // CR of the line ending is not data
    EXPECT_EQ(FindValue(key, "TYPE2"), nullptr);
}

TEST(RegistryFile, LaterLinesWinAndMinusRemoves) {
    // The same key is opened twice, and the second block adds to the first instead of replacing
    // it. There "a" overwrites "A" although the case differs, and "B"=- deletes the value set
    // earlier.
    const std::string text = std::string("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\") + kKey +
                             "]\n\"A\"=\"1\"\n\"B\"=\"1\"\n[HKEY_LOCAL_MACHINE\\" + kKey + "]\n\"a\"=\"2\"\n\"B\"=-\n";
    Key key = ParseKey(text, kKey);
    ASSERT_NE(FindValue(key, "A"), nullptr);
    EXPECT_EQ(FindValue(key, "A")->data, Bytes("2", true));
    EXPECT_EQ(FindValue(key, "B"), nullptr);
}

TEST(RegistryFile, SubkeyImpliesParentAndOtherHivesAreNotVisible) {
    // Only the full path is written, yet its parents must be found as well. Software\Other stands
    // under HKEY_CURRENT_USER, so a lookup, which works on the local machine hive, must miss it.
    const std::string text = std::string("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\") + kKey +
                             "]\n[HKEY_CURRENT_USER\\Software\\Other]\n\"X\"=\"1\"\n";
    EXPECT_TRUE(ParseKey(text, "Software\\Quentrel\\Zemble ORNA").exists);
    EXPECT_TRUE(ParseKey(text, "Software").exists);
    EXPECT_FALSE(ParseKey(text, "Software\\Quentrel\\Zemble").exists);  // a name prefix is no parent
    EXPECT_FALSE(ParseKey(text, "Software\\Other").exists);
    EXPECT_FALSE(ParseKey(text, "Software\\Quentrel\\Zemble ORNA\\3.00\\Deeper").exists);
}

TEST(RegistryFile, BadLinesAreIgnoredAndReportedWithTheirLineNumbers) {
    const std::vector<std::string> lines = {
        "Windows Registry Editor Version 5.00",                 // 1
        "\"Orphan\"=\"before any key\"",                         // 2 bad
        "[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]",  // 3
        "\"Good1\"=\"ok\"",                                      // 4
        "\"BadEscape\"=\"a\\nb\"",                               // 5 bad
        "\"BadDword\"=dword:12345678x",                          // 6 bad
        "\"LongDword\"=dword:123456789",                         // 7 bad
        "\"NoEquals\" \"x\"",                                    // 8 bad
        "just some words",                                       // 9 bad
        "\"Unclosed\"=\"abc",                                    // 10 bad
        "\"BadHex\"=hex:1,zz",                                   // 11 bad
        "\"Kind\"=qword:1",                                      // 12 bad
        "; a comment",                                           // 13
        "\"Good2\"=dword:00000001",                              // 14
        "[HKEY_NOWHERE\\Software]",                              // 15 bad
        "\"Lost\"=\"value of a bad key\"",                       // 16 bad
        "[HKEY_LOCAL_MACHINE\\Software\\Unclosed",               // 17 bad
        "[-HKEY_LOCAL_MACHINE\\Software\\Gone]",                 // 18 bad
    };
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    std::vector<BadLine> bad;
    Key key = ParseKey(text, kKey, &bad);

    std::vector<int> reported;
    for (const BadLine &b : bad) {
        reported.push_back(b.line);
        EXPECT_EQ(b.file, "test.reg");
        EXPECT_FALSE(b.reason.empty());
        EXPECT_EQ(b.text, lines[static_cast<size_t>(b.line - 1)]);
    }
    EXPECT_EQ(reported, (std::vector<int>{2, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 18}));

    // The good values around the bad lines are kept; the bad ones are absent.
    ASSERT_TRUE(key.exists);
    EXPECT_NE(FindValue(key, "Good1"), nullptr);
    EXPECT_NE(FindValue(key, "Good2"), nullptr);
    // The count also catches a bad line kept in part or under another name, for example BadHex
    // with its first byte or Lost added to this key.
    EXPECT_EQ(key.values.size(), 2u);
}

TEST(RegistryFile, HeaderDecidesWhetherTheFileCounts) {
    // The same valid body follows each header, so the header alone decides the result.
    const std::string body = std::string("[HKEY_LOCAL_MACHINE\\") + kKey + "]\n\"V\"=\"1\"\n";
    EXPECT_TRUE(ParseKey("REGEDIT4\n" + body, kKey).exists);
    // A UTF-8 byte order mark ahead of the header is skipped. The letter after \xBF is not a hex
    // digit, so the escape ends where it should.
    EXPECT_TRUE(ParseKey("\xEF\xBB\xBFWindows Registry Editor Version 5.00\n" + body, kKey).exists);

    std::vector<BadLine> bad;
    EXPECT_FALSE(ParseKey("Windows Registry Editor Version 4.00\n" + body, kKey, &bad).exists);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].line, 1);

    bad.clear();
    // Empty text has no header either, and gives one report rather than passing as an empty
    // registry.
    EXPECT_FALSE(ParseKey("", kKey, &bad).exists);
    EXPECT_EQ(bad.size(), 1u);
}

// What Windows regedit exports: UTF-16LE behind a byte order mark, CRLF line ends.
std::string Utf16LeFile(const std::u16string &text) {
    std::string bytes = "\xFF\xFE";
    // The low byte goes first, so U+00FC becomes FC 00. Code units are copied without checking
    // surrogate pairs, which lets a test put a lone surrogate into the file.
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

TEST(RegistryFile, ReadsRegeditsUtf16Export) {
    const std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\"
                                u"Zemble ORNA\\3.00]\r\n\"TYPE1\"=\"SKEINSIM.DLL\"\r\n\"Path\"=\"C:\\\\M\u00fcller\\\\\U0001F600\"\r\n"
                                u"\"Level\"=dword:00000002\r\n\"Broken\"=\"\xD800\"\r\n";
    std::vector<BadLine> bad;
    Key key = ParseKey(Utf16LeFile(text), kKey, &bad);
    // The lone surrogate is replaced, not rejected, so its line must not be reported.
    EXPECT_TRUE(bad.empty()) << (bad.empty() ? "" : bad[0].reason);
    ASSERT_TRUE(key.exists);
    const Value *driver = FindValue(key, "TYPE1");
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->data, Bytes("SKEINSIM.DLL", true));
    // Text beyond ASCII arrives as UTF-8, a lone surrogate as U+FFFD.
    EXPECT_EQ(FindValue(key, "Path")->data, Bytes("C:\\M\xC3\xBCller\\\xF0\x9F\x98\x80", true));
    EXPECT_EQ(FindValue(key, "Broken")->data, Bytes("\xEF\xBF\xBD", true));
    EXPECT_EQ(FindValue(key, "Level")->data, (std::vector<uint8_t>{2, 0, 0, 0}));
    // A bad line is reported with its line number, as in an 8-bit file.
    bad.clear();
    ParseKey(Utf16LeFile(u"REGEDIT4\r\n\r\nnonsense\r\n"), kKey, &bad);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].line, 3);
    EXPECT_EQ(bad[0].text, "nonsense");
}

TEST(RegistryFile, MissingFileHasNoKeys) {
    Document doc;
    std::vector<BadLine> bad;
    // Reading fails, but the document stays usable: it is empty, and a lookup in it reports a key
    // that does not exist.
    EXPECT_FALSE(ReadDocument("/nonexistent/zumf32/registry.reg", &doc, &bad));
    EXPECT_TRUE(doc.keys.empty());
    EXPECT_FALSE(FindKey(doc, kKey).exists);
}

// The platform layer over the file named by ZUMF32_REGISTRY.
class RegistryPlatform : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = zumf_test::MakeTempDir("zumf-reg-");
        path_ = dir_ + "/registry.reg";
        // Only the path is set here. The file does not exist until a test calls Write, and one
        // test depends on that.
        setenv("ZUMF32_REGISTRY", path_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ZUMF32_REGISTRY");
        zumf_test::RemoveTree(dir_);
    }
    // Puts the header and the key line in front, so tests pass value lines only, each with its
    // line end.
    void Write(const std::string &values) {
        zumf_test::WriteFile(path_, std::string("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\") +
                                        kKey + "]\n" + values);
    }
    std::string dir_, path_;
};

TEST_F(RegistryPlatform, QueryReportsTypeAndSizeAndFailsWhenTheBufferIsTooSmall) {
    Write("\"Name\"=\"abcd\"\n\"Empty\"=\"\"\n\"Word\"=dword:00000007\n");
    zumf::platform::RegistryKey key;
    ASSERT_TRUE(zumf::platform::OpenRegistryKey(kKey, &key));

    uint8_t buffer[8];
    // size goes in as the room in the buffer and comes out as the bytes the value has, so it must
    // be set again before each call. "abcd" with its terminator needs 5.
    uint32_t type = 99, size = 5;
    ASSERT_TRUE(zumf::platform::QueryRegistryValue(key, "name", &type, buffer, &size));  // exactly fits
    EXPECT_EQ(type, zumf::platform::kRegSz);
    EXPECT_EQ(size, 5u);
    EXPECT_STREQ(reinterpret_cast<char *>(buffer), "abcd");

    size = 4;
    EXPECT_FALSE(zumf::platform::QueryRegistryValue(key, "Name", &type, buffer, &size));
    EXPECT_EQ(size, 5u);  // the size needed, as ERROR_MORE_DATA reports it

    size = 0;
    EXPECT_TRUE(zumf::platform::QueryRegistryValue(key, "Name", &type, nullptr, &size));  // size only
    EXPECT_EQ(size, 5u);

    size = sizeof buffer;
    ASSERT_TRUE(zumf::platform::QueryRegistryValue(key, "Empty", &type, buffer, &size));
    EXPECT_EQ(size, 1u);

    size = sizeof buffer;
    ASSERT_TRUE(zumf::platform::QueryRegistryValue(key, "Word", &type, buffer, &size));
    EXPECT_EQ(type, zumf::platform::kRegDword);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(buffer[0], 7);

    size = sizeof buffer;
    EXPECT_FALSE(zumf::platform::QueryRegistryValue(key, "Missing", &type, buffer, &size));
    zumf::platform::CloseRegistryKey(key);
}

TEST_F(RegistryPlatform, FileIsReadAfreshAtEveryOpen) {
    zumf::platform::RegistryKey key;
    EXPECT_FALSE(zumf::platform::OpenRegistryKey(kKey, &key));  // no file yet: no keys

    Write("\"V\"=\"first\"\n");
    ASSERT_TRUE(zumf::platform::OpenRegistryKey(kKey, &key));
    // Keeps the first handle, since the next open overwrites key. Both stay open side by side and
    // each must be closed.
    zumf::platform::RegistryKey older = key;

    Write("\"V\"=\"second value\"\n");
    ASSERT_TRUE(zumf::platform::OpenRegistryKey(kKey, &key));
    char text[32];
    uint32_t type = 0, size = sizeof text;
    ASSERT_TRUE(zumf::platform::QueryRegistryValue(key, "V", &type, reinterpret_cast<uint8_t *>(text), &size));
    EXPECT_STREQ(text, "second value");
    size = sizeof text;
    ASSERT_TRUE(zumf::platform::QueryRegistryValue(older, "V", &type, reinterpret_cast<uint8_t *>(text), &size));
    EXPECT_STREQ(text, "first");  // an open key keeps what it read
    zumf::platform::CloseRegistryKey(key);
    zumf::platform::CloseRegistryKey(older);

    EXPECT_FALSE(zumf::platform::OpenRegistryKey("Software\\Quentrel\\Missing", &key));
}

// A FIFO (which would block the read for good), a device that never ends and a file above the size
// limit are refused at once: no key opens, the default port is not available, and the reader names
// the reason.
TEST_F(RegistryPlatform, OnlyARegularFileOfBoundedSizeIsRead) {
    const std::string fifo = dir_ + "/fifo.reg", big = dir_ + "/big.reg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The content is valid and holds both default port values, so only the size can be the reason
    // for the refusals below.
    zumf_test::WriteFile(big, std::string("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\") + kKey +
                                  "]\n\"DefaultPortNum\"=\"1\"\n\"DefaultPortType\"=\"1\"\n");
    // Extends the file with zero bytes to one byte above the limit, the smallest size that must be
    // refused.
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(zumf::registry_file::kMaxFileSize + 1)), 0);
    const struct {
        std::string path;
        const char *reason;
    } cases[] = {{fifo, "not a regular file"},
                 {"/dev/zero", "not a regular file"},
                 {big, "larger than a registry file may be (4 MiB)"}};
    for (const auto &c : cases) {
        setenv("ZUMF32_REGISTRY", c.path.c_str(), 1);
        zumf::platform::RegistryKey key;
        EXPECT_FALSE(zumf::platform::OpenRegistryKey(kKey, &key)) << c.path;
        int16_t number = -1, type = -1;
        EXPECT_EQ(QXReadDefaultPort(&number, &type), ZUMF_NET_NOT_AVAILABLE) << c.path;
        Document doc;
        std::vector<BadLine> bad;
        EXPECT_FALSE(ReadDocument(c.path.c_str(), &doc, &bad));
        ASSERT_EQ(bad.size(), 1u) << c.path;
        EXPECT_EQ(bad[0].reason, c.reason);
    }
}

}  // namespace
