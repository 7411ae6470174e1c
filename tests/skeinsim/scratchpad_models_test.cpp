// SPDX-License-Identifier: MIT
// The scratchpad models of memory types 6, 7, 8 and 10: the byte sequences a library sends for a
// page write (erase, write, proof, copy with pull-up and completion byte), the device CRC16s, the
// read commands with counters and CRCs, refused and failing copies.
#include <gtest/gtest.h>

#include "skeinsim_test_util.h"

namespace {

using namespace skeinsim_test;
using Bytes = std::vector<uint8_t>;

// Reference CRC16 (reflected 0xA001), bit by bit; a received complemented CRC makes it end at 0xB001.
uint16_t RefCrc16(const Bytes &bytes, uint16_t seed = 0) {
    // Shifts right because the polynomial is reflected. With the default seed 0 the result covers
    // exactly the bytes given, so a caller picks what a CRC includes by slicing the answer first.
    for (uint8_t b : bytes) {
        seed ^= b;
        for (int i = 0; i < 8; ++i) seed = (seed & 1) ? static_cast<uint16_t>((seed >> 1) ^ 0xA001) : static_cast<uint16_t>(seed >> 1);
    }
    return seed;
}
// Feeding a complemented CRC, low byte first, into the running value c leaves c ^ ~c = 0xFFFF in
// the register, and 16 more shifts turn that into 0xB001 whatever the message was. Tests can
// therefore check data and CRC together without computing the CRC separately.
constexpr uint16_t kCrcResidue = 0xB001;

Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// There is no bounds check: from + n must not exceed v.size(), so tests assert sizes first where a
// stored vector could be short.
Bytes Slice(const Bytes &v, size_t from, size_t n) { return Bytes(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + n)); }
// The step 13 is odd, so 256 consecutive bytes are all different; Pattern(3, 0x10) is 10 1D 2A.
// Pages 8 apart hold equal bytes, which matters when choosing pages to tell apart.
Bytes Pattern(size_t n, uint8_t salt) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(salt + 13 * i);
    return v;
}
// A finished copy is answered by alternating bits, and the byte may begin on either phase, so the
// high nibble may be 1010 or 0101. A line that nobody drives reads 0xFF and counts as failure.
bool Success(uint8_t completion) { return (completion >> 4) == 0xA || (completion >> 4) == 0x5; }

// How each memory type writes a page the way the library does it.
struct Kind {
    const char *name;
    uint8_t family;
    size_t pages;         // data pages of the family
    bool erase_first;     // 0xC3 before the write
    bool device_crc;      // write of the whole page answered by CRC16; no read-back
    uint8_t copy_command;
    // When this is 0 the last byte of the copy answer is the echoed E/S byte, not a completion
    // byte, so such a kind needs pullup set.
    size_t copy_tail;     // placeholders after the copy authorisation
    bool pullup;          // copy done with the strong pull-up, completion byte read after it
    // A successful copy adds one to the entry of its page in extra["counters"].
    bool counters;
};

// The order matters: CopyFaultTest takes index 0 for a kind with counters, and the blank recorder
// test takes index 3 for family 0x21.
const Kind kKinds[] = {
    {"CounterNvram", 0x1D, 16, false, false, 0x5A, 1, false, true},
    {"CounterNvram1K", 0x1C, 4, false, false, 0x5A, 1, false, true},
    {"Eeprom", 0x23, 16, false, true, 0x55, 0, true, false},
    {"TempLogger", 0x21, 16, false, true, 0x55, 4, false, false},
    {"Sha", 0x18, 16, true, true, 0x55, 4, false, true},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

// One device on its own bus with a master, built inside a test body so that each test chooses
// family, memory and extra fields. Send drives the device over the bus, while Stored looks at its
// state without any bus traffic.
class ModelFixture {
  public:
    ModelFixture(uint8_t family, Bytes memory, nlohmann::json extra = nlohmann::json::object())
        : rom_(Rom(family, 0x5EED)), master_(bus_) {
        DeviceRecord record = Record(rom_, std::move(memory));
        record.extra = std::move(extra);
        std::string error;
        // A refused record gives a null device and a reason. The failure is recorded here because
        // a constructor cannot use the fatal ASSERT macros.
        std::unique_ptr<skeinsim::Device> device = skeinsim::CreateDevice(record, &error);
        if (!device) {
            ADD_FAILURE() << "record refused: " << error;
            device = Make(Record(Rom(0x01, 1)));  // keeps the test running on a device without memory
        }
        bus_.Add(std::move(device));
    }
    // Match ROM, then the bytes; returns what came back for each.
    Bytes Send(const Bytes &bytes) {
        // The selection bytes are not part of the returned block: index 0 answers the command
        // byte, so after a three-byte command and address the data starts at index 3.
        master_.Match(rom_);
        return master_.Block(bytes);
    }
    // Store fills a fresh record, so fields the device does not write keep their defaults; the
    // tests rely on that when they check has_memory or a missing "counters" key.
    DeviceRecord Stored() {
        DeviceRecord record;
        bus_.devices()[0]->Store(&record);
        return record;
    }
    Bus &bus() { return bus_; }
    Master &master() { return master_; }

  private:
    RomBytes rom_;
    // master_ is constructed from bus_, and members are initialised in declaration order, so bus_
    // has to stay above master_.
    Bus bus_;
    Master master_;
};

// The master writes 1 bits as read slots: the line stays high unless the device pulls it low, so
// 0xFF in the block leaves the answer to the device.
Bytes Placeholders(size_t n) { return Bytes(n, 0xFF); }

// Runs write, proof and copy as the library does for an image on a page; returns the completion byte.
uint8_t WritePage(ModelFixture &f, const Kind &k, size_t page, const Bytes &image) {
    // Splits the byte address page * 32 into TA1 and TA2. Page 250 is address 8000 = 0x1F40: the
    // cast keeps 0x40, and 250 >> 3 gives 0x1F.
    uint8_t lo = static_cast<uint8_t>(page * 32), hi = static_cast<uint8_t>(page >> 3);
    if (k.erase_first) {
        Bytes erase = f.Send(Cat({0xC3}, Placeholders(4)));
        EXPECT_TRUE(Success(erase.back())) << "erase answered " << int(erase.back());
    }
    Bytes write = Cat({0x0F, lo, hi}, image);
    // E/S holds the offset of the last byte written, so 5 bytes from offset 0 give 0x04. The copy
    // has to repeat this value.
    uint8_t ending = static_cast<uint8_t>(image.size() - 1);
    if (k.device_crc) {
        // The device sends its CRC after the scratchpad's last byte, so a short image is padded to
        // 32 bytes. Command, address and data make 35 bytes, and the CRC fills bytes 35 and 36.
        write.resize(3 + 32, 0xFF);
        write = Cat(write, Placeholders(2));
        Bytes answer = f.Send(write);
        EXPECT_EQ(Slice(answer, 0, 35), Slice(write, 0, 35));
        EXPECT_EQ(RefCrc16(answer), kCrcResidue) << "device CRC16 after the write";
        ending = 0x1F;
    } else {
        f.Send(write);
        // Three placeholders fetch TA1, TA2 and E/S, and the rest fetch the image. This read-back
        // stands in for the device CRC on the kinds that do not send one.
        Bytes proof = f.Send(Cat({0xAA}, Placeholders(3 + image.size())));
        EXPECT_EQ(Slice(proof, 1, 3), (Bytes{lo, hi, ending}));
        EXPECT_EQ(Slice(proof, 4, image.size()), image);
    }
    // The authorisation repeats TA1, TA2 and E/S from the write. Sending it in the same block as
    // the tail lets the completion bits arrive in the last placeholder.
    Bytes copy = f.Send(Cat({k.copy_command, lo, hi, ending}, Placeholders(k.copy_tail)));
    EXPECT_EQ(Slice(copy, 1, 3), (Bytes{lo, hi, ending}));
    if (!k.pullup) return copy.back();
    // No new selection may come between the copy command and this: the device is waiting for the
    // pull-up, and its completion byte follows in the same transaction.
    f.bus().Pullup(true, 0);
    f.bus().Pullup(false, 5000000);
    return f.master().Byte(0xFF);
}

struct WriteCase {
    Kind kind;
    size_t page;
    size_t length;
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.kind.name << " page " << c.page << " length " << c.length; }

class PageWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(PageWriteTest, WriteProveCopyChangesThePageAndCountsTheCopy) {
    const WriteCase &c = GetParam();
    const Kind &k = c.kind;
    // The two salts differ by 0x51 = 81, while page starts shift the pattern by multiples of 32.
    // No image byte therefore equals the byte it replaces, and a copy that did nothing would show.
    Bytes before = Pattern(k.pages * 32, 0x40);
    nlohmann::json extra = nlohmann::json::object();
    // Gives starting values to pages 0 to 3. Pages beyond the list start at 0, as the last-page
    // cases of the 16-page kinds expect.
    if (k.counters) extra["counters"] = {7, 0, 0, 3};
    ModelFixture f(k.family, before, extra);
    Bytes image = Pattern(c.length, 0x91);

    EXPECT_TRUE(Success(WritePage(f, k, c.page, image)));

    DeviceRecord stored = f.Stored();
    ASSERT_GE(stored.memory.size(), k.pages * 32);
    // Walks the whole data memory, so a write that spills into another page is caught too. For
    // page 3 with 5 bytes, addresses 96 to 100 hold the image and 101 to 127 hold either 0xFF or
    // the old bytes.
    for (size_t a = 0; a < k.pages * 32; ++a) {
        size_t start = c.page * 32;
        uint8_t expected = before[a];
        if (a >= start && a < start + 32) {
            size_t offset = a - start;
            // The whole-page writers fill the rest of the page with 0xFF; the others keep it.
            if (offset < c.length) expected = image[offset];
            else if (k.device_crc) expected = 0xFF;
        }
        ASSERT_EQ(stored.memory[a], expected) << "address " << a;
    }
    if (k.counters) {
        ASSERT_TRUE(stored.extra.contains("counters"));
        uint32_t initial = c.page == 0 ? 7 : c.page == 3 ? 3 : 0;
        EXPECT_EQ(stored.extra["counters"][c.page].get<uint32_t>(), initial + 1);
        // Looks at a counter of another page, which must keep its starting value: entry 3 after a
        // copy to page 0, otherwise entry 0.
        EXPECT_EQ(stored.extra["counters"][c.page == 0 ? 3 : 0].get<uint32_t>(), c.page == 0 ? 3u : 7u);
    } else {
        EXPECT_FALSE(stored.extra.contains("counters"));
    }
}

// Three shapes per kind: a full first page, a partial page in the middle, and a single byte on the
// last page, where the high address byte is 1 for the 16-page kinds.
std::vector<WriteCase> WriteCases() {
    std::vector<WriteCase> cases;
    for (const Kind &k : kKinds) {
        cases.push_back({k, 0, 32});
        cases.push_back({k, 3, 5});
        cases.push_back({k, k.pages - 1, 1});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, PageWriteTest, ::testing::ValuesIn(WriteCases()),
                         [](const ::testing::TestParamInfo<WriteCase> &info) {
                             // Test names must be unique. The 4-page kind uses page 3 twice, once
                             // with 5 bytes and once with 1, so the length belongs in the name.
                             return std::string(info.param.kind.name) + "Page" + std::to_string(info.param.page) + "Length" +
                                    std::to_string(info.param.length);
                         });

// A copy the device must refuse: nothing changes and the completion byte is not success.
struct RefusedCase {
    const char *name;
    int wrong;       // which authorisation byte is off by one: 0 TA1, 1 TA2, 2 E/S; -1 none
    int cut_bits;    // bits of one more data byte before the reset (partial byte)
    bool no_pullup;  // the master reads before switching the pull-up on (type 7)
    // Null leaves the "faults" key out of the record altogether.
    nlohmann::json faults;
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class RefusedCopyTest : public ::testing::TestWithParam<std::tuple<Kind, RefusedCase>> {};

TEST_P(RefusedCopyTest, ChangesNothing) {
    const Kind &k = std::get<0>(GetParam());
    const RefusedCase &c = std::get<1>(GetParam());
    Bytes before = Pattern(k.pages * 32, 0x22);
    nlohmann::json extra = nlohmann::json::object();
    if (!c.faults.is_null()) extra["faults"] = c.faults;
    ModelFixture f(k.family, before, extra);

    // Address 0x40 is the start of page 2, which exists even on the 4-page kind.
    const uint8_t lo = 0x40, hi = 0x00;
    if (k.erase_first) f.Send(Cat({0xC3}, Placeholders(4)));
    // The cut case sends 4 whole bytes and then 5 loose bits. It must not ask for the CRC, because
    // placeholders would be taken as further data before the scratchpad is full.
    Bytes write = Cat({0x0F, lo, hi}, Pattern(c.cut_bits ? 4 : 32, 0x77));
    if (k.device_crc && !c.cut_bits) write = Cat(write, Placeholders(2));
    f.Send(write);
    for (int i = 0; i < c.cut_bits; ++i) f.master().Bit(true);
    // In the cut case the authorisation names the last whole byte, offset 3, so the refusal has to
    // come from the unfinished fifth byte.
    uint8_t ending = c.cut_bits ? 0x03 : 0x1F;
    Bytes auth = {lo, hi, ending};
    // Raises one byte by one: 0x40 becomes 0x41, 0x00 becomes 0x01, or 0x1F becomes 0x20. The
    // other two stay right, so each byte's comparison is tested alone.
    if (c.wrong >= 0) ++auth[static_cast<size_t>(c.wrong)];

    Bytes copy = f.Send(Cat(Cat({k.copy_command}, auth), Placeholders(k.copy_tail)));
    // Without a tail the last byte is the E/S echo and says nothing about the copy. 0xFF is a
    // placeholder here, replaced by a real read in the pull-up branch.
    uint8_t completion = k.copy_tail ? copy.back() : 0xFF;
    if (k.pullup) {
        // The early read is the one judged. The pull-up still follows, to show that it cannot
        // revive the copy: the memory check below runs after it.
        if (c.no_pullup) completion = f.master().Byte(0xFF);
        f.bus().Pullup(true, 0);
        f.bus().Pullup(false, 5000000);
        uint8_t after = f.master().Byte(0xFF);
        if (!c.no_pullup) completion = after;
    }
    EXPECT_FALSE(Success(completion)) << "completion " << int(completion);
    DeviceRecord stored = f.Stored();
    ASSERT_TRUE(stored.has_memory);
    EXPECT_EQ(Slice(stored.memory, 0, before.size()), before);
    // The record had no counters, so a refused copy that counted would make the key appear.
    EXPECT_FALSE(stored.extra.contains("counters"));
}

// The fault cases send a correct write and authorisation, so the injected fault alone makes them
// fail; copy_fails is given both as a boolean and as a count.
const RefusedCase kRefused[] = {
    {"WrongTa1", 0, 0, false, nullptr},
    {"WrongTa2", 1, 0, false, nullptr},
    {"WrongEnding", 2, 0, false, nullptr},
    {"PartialByte", -1, 5, false, nullptr},
    {"CopyFailsFault", -1, 0, false, {{"copy_fails", true}}},
    {"CopyFailsOnce", -1, 0, false, {{"copy_fails", 1}}},
    {"NoPullup", -1, 0, true, nullptr},
};

// Every refusal on every kind; reading before the pull-up only where the copy needs one.
std::vector<std::tuple<Kind, RefusedCase>> RefusedCases() {
    std::vector<std::tuple<Kind, RefusedCase>> cases;
    // Six refusals for each of the five kinds and NoPullup for the one with a pull-up make 31
    // cases.
    for (const Kind &k : kKinds)
        for (const RefusedCase &c : kRefused)
            if (!c.no_pullup || k.pullup) cases.emplace_back(k, c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedCopyTest, ::testing::ValuesIn(RefusedCases()),
                         [](const ::testing::TestParamInfo<std::tuple<Kind, RefusedCase>> &info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// Each failing copy takes one from the count, 2 to 1 to 0, and the third attempt goes through. The
// full write and proof are repeated each time and must answer normally even when the copy is going
// to fail.
TEST(CopyFaultTest, CountedFailuresAreUsedUpThenCopiesWork) {
    const Kind &k = kKinds[0];
    ModelFixture f(k.family, {}, {{"faults", {{"copy_fails", 2}}}});
    EXPECT_FALSE(Success(WritePage(f, k, 1, Pattern(8, 1))));
    EXPECT_EQ(f.Stored().extra["faults"]["copy_fails"], 1);
    EXPECT_FALSE(Success(WritePage(f, k, 1, Pattern(8, 1))));
    EXPECT_TRUE(Success(WritePage(f, k, 1, Pattern(8, 1))));
    DeviceRecord stored = f.Stored();
    EXPECT_EQ(stored.extra["faults"]["copy_fails"], 0);
    EXPECT_EQ(Slice(stored.memory, 32, 8), Pattern(8, 1));
    // Three attempts but one successful copy: failures must not advance the counter.
    EXPECT_EQ(stored.extra["counters"][1], 1);
}

// Read memory 0xF0 streams from the address to the end of memory, then the line reads 1s.
class ReadMemoryTest : public ::testing::TestWithParam<Kind> {};

TEST_P(ReadMemoryTest, StreamsToTheEndThenOnes) {
    const Kind &k = GetParam();
    Bytes memory = Pattern(k.pages * 32, 0x05);
    ModelFixture f(k.family, memory);
    // Starting 40 bytes before the end makes the read cross a page boundary. With 16 pages the
    // start is 472 = 0x1D8, sent as D8 01.
    size_t start = k.pages * 32 - 40;
    // For the recorder the stream runs on past the data memory, 8192 - 472 = 7720 bytes, before
    // the line goes idle.
    size_t size = k.family == 0x21 ? 256 * 32 : k.pages * 32;  // the recorder's whole address space
    size_t stream = size - start;
    Bytes read = f.Send(Cat({0xF0, static_cast<uint8_t>(start & 0xFF), static_cast<uint8_t>(start >> 8)}, Placeholders(stream + 2)));
    EXPECT_EQ(Slice(read, 3, 40), Slice(memory, start, 40));
    EXPECT_EQ(Slice(read, 3 + stream, 2), (Bytes{0xFF, 0xFF}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadMemoryTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &info) { return std::string(info.param.name); });

// 0xA5 with counters: 32 page bytes, the counter little endian, 4 zero bytes, CRC16 from the command.
struct CounterReadCase {
    const char *name;
    uint8_t family;
    size_t page;
    bool next_page_follows;  // the counter NVRAM streams on; the SHA device sends alternating bits
};

void PrintTo(const CounterReadCase &c, std::ostream *os) { *os << c.name; }

class CounterReadTest : public ::testing::TestWithParam<CounterReadCase> {};

TEST_P(CounterReadTest, PageCounterZerosAndCrc) {
    const CounterReadCase &c = GetParam();
    Bytes memory = Pattern(16 * 32, 0x33);
    // Page 1 has four different counter bytes to expose a wrong byte order, and page 5 has a value
    // close to the 32-bit limit. Pages without an entry read as 0.
    ModelFixture f(c.family, memory, {{"counters", {0, 0x01020304, 0, 0, 0, 0xFFFFFFFEu}}});
    uint8_t lo = static_cast<uint8_t>(c.page * 32), hi = static_cast<uint8_t>(c.page >> 3);
    // One page block is 32 data + 4 counter + 4 zero + 2 CRC = 42 bytes; the second 42 show what
    // comes after it.
    Bytes read = f.Send(Cat({0xA5, lo, hi}, Placeholders(42 + 42)));
    uint32_t count = c.page == 1 ? 0x01020304 : c.page == 5 ? 0xFFFFFFFE : 0;
    Bytes expected = Slice(memory, c.page * 32, 32);
    // Lowest byte first: 0x01020304 is expected as 04 03 02 01.
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(count >> (8 * i)));
    expected = Cat(expected, Bytes(4, 0x00));
    EXPECT_EQ(Slice(read, 3, 40), expected);
    // The first CRC also covers the command and both address bytes, hence 3 + 42 = 45 bytes.
    EXPECT_EQ(RefCrc16(Slice(read, 0, 45)), kCrcResidue);
    Bytes rest = Slice(read, 45, 42);
    if (c.next_page_follows) {
        EXPECT_EQ(Slice(rest, 0, 32), Slice(memory, (c.page + 1) * 32, 32));
        EXPECT_EQ(RefCrc16(rest), kCrcResidue) << "the next page's CRC16 covers its own 40 bytes";
    } else {
        EXPECT_EQ(rest, Bytes(42, 0xAA));
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, CounterReadTest,
                         ::testing::Values(CounterReadCase{"CounterNvramPage1", 0x1D, 1, true},
                                           CounterReadCase{"CounterNvramPage5", 0x1A, 5, true},
                                           CounterReadCase{"ShaPage1", 0x18, 1, false},
                                           CounterReadCase{"ShaPage0", 0x18, 0, false}),
                         [](const ::testing::TestParamInfo<CounterReadCase> &info) { return std::string(info.param.name); });

// Upper-case digits, high nibble first. The result is compared as text with the stored "registers"
// string, so the letter case has to match the simulator's.
std::string Hex(const Bytes &bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// The recorder's address space: 16 data pages ("memory"), then registers and logs ("registers").
constexpr size_t kLoggerData = 16 * 32;
// 256 pages less the 16 data pages leave 240 pages, or 7680 bytes, for the "registers" string.
constexpr size_t kLoggerSpace = 256 * 32;

TEST(TempLoggerTest, ReadWithCrcReachesEveryPageOfTheAddressSpace) {
    Bytes space = Pattern(kLoggerSpace, 0x61);
    ModelFixture f(0x21, Slice(space, 0, kLoggerData), {{"registers", Hex(Slice(space, kLoggerData, kLoggerSpace - kLoggerData))}});
    // Pages 15 and 16 lie on either side of the border between the two stored fields, and 255 is
    // the last page, after which the line must read ones.
    for (size_t page : {size_t{0}, size_t{15}, size_t{16}, size_t{200}, size_t{255}}) {
        uint8_t lo = static_cast<uint8_t>(page * 32), hi = static_cast<uint8_t>(page >> 3);
        // 34 placeholders take the page and its CRC, and 2 more take the start of the next page.
        // After page 15 those two bytes already come from the registers.
        Bytes read = f.Send(Cat({0xA5, lo, hi}, Placeholders(34 + 2)));
        EXPECT_EQ(Slice(read, 3, 32), Slice(space, page * 32, 32)) << "page " << page;
        EXPECT_EQ(RefCrc16(Slice(read, 0, 37)), kCrcResidue) << "page " << page;
        Bytes next = Slice(read, 37, 2);
        Bytes expected = page == 255 ? Bytes{0xFF, 0xFF} : Slice(space, (page + 1) * 32, 2);
        EXPECT_EQ(next, expected) << "page " << page;
    }
}

TEST(TempLoggerTest, BlankDeviceIsAllOnesAndKeepsPagesPastTheDataMemoryAsRegisters) {
    ModelFixture f(0x21, {});
    // Address 0x1F00 is page 248, well past the data memory.
    Bytes read = f.Send(Cat({0xA5, 0x00, 0x1F}, Placeholders(34)));
    EXPECT_EQ(Slice(read, 3, 32), Bytes(32, 0xFF));
    // Reading a blank device must not turn it into one with stored memory; the write below does.
    EXPECT_FALSE(f.Stored().has_memory);
    Bytes image = Pattern(3, 9);
    EXPECT_TRUE(Success(WritePage(f, kKinds[3], 250, image)));
    DeviceRecord stored = f.Stored();
    EXPECT_EQ(stored.memory, Bytes(kLoggerData, 0xFF)) << "the data memory keeps its size";
    Bytes registers(kLoggerSpace - kLoggerData, 0xFF);
    // Page 250 starts (250 - 16) * 32 = 7488 bytes into the registers. The 0xFF padding of the
    // short image looks like blank memory, so three bytes change.
    std::copy(image.begin(), image.end(), registers.begin() + (250 - 16) * 32);
    EXPECT_EQ(stored.extra["registers"], Hex(registers));
}

// Read scratchpad: TA1, TA2, E/S, the bytes to the scratchpad's end, then (types 8 and 10) a CRC16.
TEST(ScratchpadReadTest, HeaderDataAndCrcPerKind) {
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(k.name);
        ModelFixture f(k.family, {});
        Bytes data = Pattern(6, 0x10);
        // 26 + 6 = 32, so the data ends exactly at offset 31 and E/S is 0x1F with no flag bits.
        f.Send(Cat({0x0F, 0x5A, 0x00}, data));  // offset 26: ends at the scratchpad's last byte
        Bytes read = f.Send(Cat({0xAA}, Placeholders(3 + 6 + 2)));
        uint8_t ending = 0x1F;
        EXPECT_EQ(Slice(read, 1, 3), (Bytes{0x5A, 0x00, ending}));
        EXPECT_EQ(Slice(read, 4, 6), data);
        if (k.family == 0x21 || k.family == 0x18) {
            EXPECT_EQ(RefCrc16(read), kCrcResidue);
        } else {
            // Command, three header bytes and six data bytes fill indexes 0 to 9; with no CRC to
            // send, the line idles at 10 and 11.
            EXPECT_EQ(Slice(read, 10, 2), (Bytes{0xFF, 0xFF}));
        }
    }
}

TEST(ScratchpadReadTest, DataPastTheEndSetsOverflowOnTheCounterNvram) {
    ModelFixture f(0x1D, {});
    // Address 0x3E is offset 30, so two bytes fit and the third does not. E/S then reads 0x5F:
    // ending offset 0x1F with the overflow bit 0x40.
    f.Send({0x0F, 0x3E, 0x00, 1, 2, 3});
    EXPECT_EQ(f.Send({0xAA, 0xFF, 0xFF, 0xFF})[3], 0x1F | 0x40);
}

TEST(ShaTest, EraseFillsTheScratchpadWithOnesAndAnswersAlternatingBits) {
    ModelFixture f(0x18, {});
    // Puts bytes other than 0xFF into the scratchpad first; otherwise the read after the erase
    // would prove nothing.
    f.Send(Cat({0x0F, 0x00, 0x00}, Pattern(4, 1)));
    Bytes erase = f.Send(Cat({0xC3}, Placeholders(8)));
    EXPECT_EQ(Slice(erase, 1, 8), Bytes(8, 0xAA));
    Bytes read = f.Send(Cat({0xAA}, Placeholders(7)));
    EXPECT_EQ(Slice(read, 4, 4), Bytes(4, 0xFF));
}

struct BadRecordCase {
    const char *name;
    uint8_t family;
    nlohmann::json extra;
};

void PrintTo(const BadRecordCase &c, std::ostream *os) { *os << c.name; }

class BadRecordTest : public ::testing::TestWithParam<BadRecordCase> {};

// A bad record must yield no device and a non-empty reason, which callers can show to the user.
TEST_P(BadRecordTest, IsRefusedWithAReason) {
    DeviceRecord record = Record(Rom(GetParam().family, 9));
    record.extra = GetParam().extra;
    std::string error;
    EXPECT_EQ(skeinsim::CreateDevice(record, &error), nullptr);
    EXPECT_FALSE(error.empty());
}

// Several values sit just past a limit: 5 counters for 4 pages, 4294967296 for a 32-bit counter,
// and 7681 register bytes where 7680 fit.
INSTANTIATE_TEST_SUITE_P(Records, BadRecordTest,
                         ::testing::Values(BadRecordCase{"CountersNotArray", 0x1D, {{"counters", 3}}},
                                           BadRecordCase{"TooManyCounters", 0x1C, {{"counters", {1, 2, 3, 4, 5}}}},
                                           BadRecordCase{"NegativeCounter", 0x18, {{"counters", {-1}}}},
                                           BadRecordCase{"CounterTooLarge", 0x18, {{"counters", {4294967296ull}}}},
                                           BadRecordCase{"CopyFailsText", 0x23, {{"faults", {{"copy_fails", "yes"}}}}},
                                           BadRecordCase{"RegistersNotHex", 0x21, {{"registers", "FG"}}},
                                           BadRecordCase{"RegistersTooLong", 0x21, {{"registers", std::string(2 * 7681, 'F')}}},
                                           BadRecordCase{"OtpShort", 0x14, {{"otp", "FFFF"}}},
                                           BadRecordCase{"OtpLockedText", 0x14, {{"otp_locked", "no"}}}),
                         [](const ::testing::TestParamInfo<BadRecordCase> &info) { return std::string(info.param.name); });

}  // namespace
