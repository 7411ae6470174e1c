// SPDX-License-Identifier: MIT
// Internal operations of the file structure on the simulated bus: the bitmap in each of its
// places, the page access in front of a pending program job, and the pure helpers (free pages,
// name check).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/file_structure.h"
#include "fs/layout.h"
#include "sim_bus.h"
#include "zumf32.h"

namespace {

using namespace zumf::fs;
using zumf_test::DeviceSpec;
using zumf_test::Driver;
using zumf_test::Rom;
using zumf_test::SimBus;
using Bytes = std::vector<uint8_t>;

constexpr int kPage = 32;
// Offset of the program job in the state buffer: the owner's ROM code in the first 8 bytes, the
// job's bitmap from byte 8, and from byte 72 one 35-byte record for each of 256 pages.
constexpr size_t kJobArea = 2499;

// A bitwise CRC of the test's own, so that packets are built and checked without the library's CRC
// code. Seeding it with the page number ties a packet to its page.
uint16_t Crc16(const Bytes &bytes, uint16_t seed) {
    uint16_t crc = seed;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Writes length, data and complemented CRC at the start of the page and leaves the rest of the
// page as it was. The data must not exceed 29 bytes, since 1 + 29 + 2 fills the 32-byte page. The
// three bytes for page 3 give a packet at addresses 96 to 101.
void PlacePacket(Bytes *memory, int page, const Bytes &data) {
    Bytes p = {static_cast<uint8_t>(data.size())};
    p.insert(p.end(), data.begin(), data.end());
    const uint16_t crc = static_cast<uint16_t>(~Crc16(p, static_cast<uint16_t>(page)));
    p.push_back(static_cast<uint8_t>(crc));
    p.push_back(static_cast<uint8_t>(crc >> 8));
    std::copy(p.begin(), p.end(), memory->begin() + page * kPage);
}

// Packet data on a page of device memory, or empty when it is no valid packet.
Bytes PacketAt(const Bytes &memory, int page) {
    const auto at = memory.begin() + page * kPage;
    const int n = at[0];
    // A larger length byte cannot belong to a packet within one page. This also rejects pages
    // still holding the filler 0x5A or 0xFF. A valid packet without data gives an empty result
    // too, so callers cannot tell the two apart.
    if (n > 29) return {};
    Bytes all(at, at + n + 3);
    if (Crc16(all, static_cast<uint16_t>(page)) != 0xB001) return {};
    return Bytes(at + 1, at + 1 + n);
}

// Pages that received a scratchpad write (0x0F and the page address after the selection).
std::vector<int> PagesWritten(const std::vector<SkeinSimEvent> &trace) {
    // A block that counts has 0x55 and eight ROM bytes, then the command at index 9 and the
    // address, low byte first, at 10 and 11. Address bytes 40 00 mean address 64, page 2. Pages
    // are listed in bus order and repeats are kept.
    std::vector<int> pages;
    for (const Bytes &block : zumf_test::Summarise(trace).blocks)
        if (block.size() >= 12 && block[0] == 0x55 && block[9] == 0x0F) pages.push_back((block[10] | block[11] << 8) / kPage);
    return pages;
}

// The static counter runs on across tests, so every simulated device gets a ROM code of its own.
uint64_t NextSerial() {
    static uint64_t serial = 0x6C0000;
    return ++serial;
}

class FsCoreTest : public ::testing::Test {
  protected:
    FsCoreTest() : bus(Driver::Fallback) {}

    // Puts one device on the bus, starts the session and leaves the device selected, as the
    // file-structure calls work on the current device. The checks are EXPECT because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    Rom StartWith(uint8_t family, const Bytes &memory, const Bytes &status = {}) {
        DeviceSpec d;
        d.rom = zumf_test::MakeRom(family, NextSerial());
        d.memory = memory;
        d.status = status;
        bus.Add(d);
        bus.Save();
        EXPECT_GT(bus.Start(), 0);
        EXPECT_EQ(bus.Select(d.rom), 1);
        return d.rom;
    }
    // A program job for the current device, as the job creation leaves it.
    void PretendJob(const Rom &rom) {
        // Byte 0 of the state buffer is the job flag; clearing it later is how a test ends the
        // job. The job's bitmap is not filled in here, so a test that needs it copies it in.
        bus.state[0] = 1;
        std::memcpy(&bus.state[kJobArea], rom.data(), 8);
        for (int p = 0; p < 256; ++p) {
            // In a page record, byte 0 is the state (0 for nothing pending), byte 1 the data
            // length, and the data starts at byte 2. Filling with 0xFF matches erased EPROM
            // contents.
            uint8_t *r = &bus.state[kJobArea + 72 + 35 * p];
            r[0] = 0;
            std::memset(r + 2, 0xFF, 29);
        }
    }
    // Returns a pointer into the live state buffer, so tests can both set up a page's record and
    // watch the library change it.
    uint8_t *JobRecord(int page) { return &bus.state[kJobArea + 72 + 35 * page]; }

    SimBus bus;
};

// The 0x80 in the root packet's third byte marks a bitmap kept in the packet itself, from the
// fourth byte on. Page 13 is bit 5 of bitmap byte 1, which explains the 0x20 in the packet
// expected at the end.
TEST_F(FsCoreTest, BitmapInTheRootRecordIsReadAndWrittenInPlace) {
    Bytes memory(16 * kPage, 0x5A);
    PlacePacket(&memory, 0, {0xAA, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00});
    StartWith(0x06, memory);
    uint8_t bitmap[32];
    // The filler shows that ReadBitmap really stores the bytes, including the zero ones.
    std::memset(bitmap, 0xEE, sizeof bitmap);
    ASSERT_EQ(ReadBitmap(bus.handle, bus.sb(), bitmap), 1);
    EXPECT_EQ(bitmap[0], 0x01);
    EXPECT_EQ(bitmap[1], 0x00);
    ASSERT_EQ(MarkBitmapPage(bus.handle, bus.sb(), 13, 1, bitmap), 1);
    EXPECT_EQ(MarkBitmapPage(bus.handle, bus.sb(), 16, 1, bitmap), 0) << "page above the last page";
    // Of 16 pages, 0 and 13 are used, leaving 14. Each counts 28 data bytes, so 392 are free.
    EXPECT_EQ(FreeSpace(bus.handle, bus.sb(), bitmap), 28 * 14);
    ASSERT_EQ(WriteBitmap(bus.handle, bus.sb(), bitmap), 1);
    EXPECT_EQ(PacketAt(bus.Memory(bus.Current()), 0), (Bytes{0xAA, 0x00, 0x80, 0x01, 0x20, 0x00, 0x00, 0x00}));
}

// Here the root packet points to a bitmap file at page 1, one page long. Its packet holds 8 bitmap
// bytes for 64 pages and a closing link byte of 0. Marking page 63 sets bit 7 of byte 7, and
// freeing page 1 turns 0x03 into 0x01.
TEST_F(FsCoreTest, BitmapFileOfOnePageIsRewrittenWhole) {
    Bytes memory(64 * kPage, 0x5A);
    PlacePacket(&memory, 0, {0xAA, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00});
    PlacePacket(&memory, 1, {0x03, 0, 0, 0, 0, 0, 0, 0, 0});
    StartWith(0x0A, memory);
    uint8_t bitmap[32] = {};
    ASSERT_EQ(ReadBitmap(bus.handle, bus.sb(), bitmap), 1);
    EXPECT_EQ(bitmap[0], 0x03);
    MarkBitmapPage(bus.handle, bus.sb(), 63, 1, bitmap);
    MarkBitmapPage(bus.handle, bus.sb(), 1, 0, bitmap);
    ASSERT_EQ(WriteBitmap(bus.handle, bus.sb(), bitmap), 1);
    EXPECT_EQ(PacketAt(bus.Memory(bus.Current()), 1), (Bytes{0x01, 0, 0, 0, 0, 0, 0, 0x80, 0}));
}

struct TwoPageCase {
    const char *name;
    int page;
    // Device pages expected to be written, in bus order.
    std::vector<int> written;
};

class TwoPageBitmapTest : public FsCoreTest, public ::testing::WithParamInterface<TwoPageCase> {};

// 256 pages: bytes 0-27 on the first bitmap page, 28-31 on the second.
TEST_P(TwoPageBitmapTest, OnlyChangedBitmapPagesAreRewritten) {
    Bytes memory(256 * kPage, 0x5A);
    PlacePacket(&memory, 0, {0xAA, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00});
    Bytes first(29, 0);
    first[0] = 0x07;
    // Byte 28 follows the 28 bitmap bytes and links to the next page of the bitmap file, page 2.
    first[28] = 2;
    PlacePacket(&memory, 1, first);
    PlacePacket(&memory, 2, {0, 0, 0, 0, 0});
    StartWith(0x0C, memory);
    uint8_t bitmap[32] = {};
    ASSERT_EQ(ReadBitmap(bus.handle, bus.sb(), bitmap), 1);
    ASSERT_EQ(bitmap[0], 0x07);
    MarkBitmapPage(bus.handle, bus.sb(), GetParam().page, 1, bitmap);
    // Drops the traffic of the session start and of ReadBitmap, so the list below holds just the
    // writes made by WriteBitmap.
    bus.ClearTrace();
    ASSERT_EQ(WriteBitmap(bus.handle, bus.sb(), bitmap), 1);
    EXPECT_EQ(PagesWritten(bus.Trace()), GetParam().written);
    const Bytes now = bus.Memory(bus.Current());
    Bytes joined = PacketAt(now, 1);
    ASSERT_EQ(joined.size(), 29u);
    // The link byte must go before the halves are joined: 28 bytes from the first page and 4 from
    // the second make up the 32-byte bitmap.
    joined.pop_back();
    const Bytes tail = PacketAt(now, 2);
    ASSERT_EQ(tail.size(), 5u);
    joined.insert(joined.end(), tail.begin(), tail.end() - 1);
    EXPECT_EQ(Bytes(joined.begin(), joined.end()), Bytes(bitmap, bitmap + 32));
}

// Page 230 is bit 6 of bitmap byte 28, the first byte on the second page, so that page alone is
// written. Page 10 lies in byte 1; a change there writes the first page and then the second.
const TwoPageCase kTwoPageCases[] = {
    {"ChangeInTheTail", 230, {2}},
    {"ChangeInTheHead", 10, {1, 2}},
};
INSTANTIATE_TEST_SUITE_P(Pages, TwoPageBitmapTest, ::testing::ValuesIn(kTwoPageCases),
                         [](const ::testing::TestParamInfo<TwoPageCase> &i) { return std::string(i.param.name); });

TEST_F(FsCoreTest, EpromBitmapChangesOnlyInsideAJob) {
    Bytes status(40 * 8, 0xFF);
    // The device keeps its bitmap inverted in status memory, where a cleared bit means a used
    // page. The stored 0xFC is therefore read as 0x03.
    status[64] = static_cast<uint8_t>(~0x03);  // pages 0 and 1 used
    const Rom rom = StartWith(0x0B, Bytes(64 * kPage, 0xFF), status);
    uint8_t bitmap[32] = {};
    ASSERT_EQ(ReadBitmap(bus.handle, bus.sb(), bitmap), 1);
    EXPECT_EQ(bitmap[0], 0x03);
    EXPECT_EQ(WriteBitmap(bus.handle, bus.sb(), bitmap), -21);

    PretendJob(rom);
    // The job starts with the device's bitmap as its own copy. From here on the bitmap calls work
    // on that copy.
    std::memcpy(&bus.state[kJobArea + 8], bitmap, 8);
    JobRecord(5)[0] = 1;     // new contents pending for page 5
    JobRecord(1)[0] = 0x81;  // page 1: programming has begun
    bitmap[0] = 0x23;        // page 5 used
    // Freeing a programmed page keeps its bit; a page pending in the job can be freed.
    ASSERT_EQ(MarkBitmapPage(bus.handle, bus.sb(), 0, 0, bitmap), 1);
    EXPECT_EQ(bitmap[0], 0x23);
    ASSERT_EQ(MarkBitmapPage(bus.handle, bus.sb(), 5, 0, bitmap), 1);
    EXPECT_EQ(bitmap[0], 0x03);
    // Freeing the page also discards its pending contents, so they would not be programmed later.
    EXPECT_EQ(JobRecord(5)[0], 0);

    JobRecord(7)[0] = 1;
    bitmap[0] = 0x01;  // pages 1 and 7 free
    // The job's copy still says 0x03 while the new bitmap says 0x01. The write takes over the new
    // value and then settles the records of the freed pages: page 7 was merely pending and is
    // reset, page 1 has state 0x81 and stays.
    ASSERT_EQ(WriteBitmap(bus.handle, bus.sb(), bitmap), 1);
    EXPECT_EQ(bus.state[kJobArea + 8], 0x01);
    EXPECT_EQ(JobRecord(7)[0], 0) << "contents pending for a freed page are dropped";
    EXPECT_EQ(JobRecord(1)[0], 0x81) << "a page whose programming began is kept";
    uint8_t again[32] = {};
    ASSERT_EQ(ReadBitmap(bus.handle, bus.sb(), again), 1);
    EXPECT_EQ(again[0], 0x01) << "read from the job";
    EXPECT_EQ(bus.Status(rom), status) << "nothing reached the device";
}

TEST_F(FsCoreTest, PagesWrittenInAJobShadowTheDevice) {
    Bytes memory(64 * kPage, 0xFF);
    PlacePacket(&memory, 3, {1, 2, 3});
    const Rom rom = StartWith(0x0B, memory, Bytes(40 * 8, 0xFF));
    uint8_t data[32] = {};
    uint8_t page = 3;
    // Read before the job exists, so the device's three-byte packet has already been fetched once
    // when the job's version has to take its place.
    ASSERT_EQ(ReadPagePacket(bus.handle, bus.sb(), data, kPacketKind, &page), 3);

    PretendJob(rom);
    const Bytes pending = {9, 8, 7, 6};
    bus.ClearTrace();
    ASSERT_EQ(WritePagePacket(bus.handle, bus.sb(), pending.data(), 3, 4), 1);
    EXPECT_EQ(JobRecord(3)[0], 1);
    EXPECT_EQ(JobRecord(3)[1], 4);
    page = 3;
    ASSERT_EQ(ReadPagePacket(bus.handle, bus.sb(), data, kPacketKind, &page), 4);
    EXPECT_EQ(Bytes(data, data + 4), pending);
    uint8_t raw[40] = {};
    // A raw read of a page held in the job returns a full 32-byte page with the data at offset 1.
    // The places of the length byte and the CRC hold 0xFF, so such a page cannot be checked as a
    // packet.
    ASSERT_EQ(ReadRawPage(bus.handle, bus.sb(), raw, 3), 32);
    EXPECT_EQ(raw[0], 0xFF);
    EXPECT_EQ(Bytes(raw + 1, raw + 5), pending);
    EXPECT_EQ(raw[30], 0xFF);
    EXPECT_EQ(raw[31], 0xFF);
    EXPECT_EQ(zumf_test::Summarise(bus.Trace()).bytes, 0) << "the job kept everything off the bus";
    EXPECT_EQ(bus.Memory(rom), memory);

    // Ended job: the device answers again, and the cache no longer holds the old packet.
    bus.state[0] = 0;
    page = 3;
    // The trace has not been cleared since before the job's write and was empty until now, so the
    // bytes counted below come from this read.
    ASSERT_EQ(ReadPagePacket(bus.handle, bus.sb(), data, kPacketKind, &page), 3);
    EXPECT_GT(zumf_test::Summarise(bus.Trace()).bytes, 0);
}

TEST_F(FsCoreTest, WrittenPacketIsServedFromTheCache) {
    Bytes memory(16 * kPage, 0x5A);
    const Rom rom = StartWith(0x06, memory);
    const Bytes data = {0xAA, 0x00, 0x80, 0x01, 0, 0, 0, 0};
    ASSERT_EQ(WritePagePacket(bus.handle, bus.sb(), data.data(), 0, 8), 1);
    EXPECT_EQ(PacketAt(bus.Memory(rom), 0), data);
    // Thirty bytes are one more than a packet can hold. The refused write must also leave the
    // cached packet alone, as the read below shows.
    EXPECT_EQ(WritePagePacket(bus.handle, bus.sb(), data.data(), 0, 30), -11);
    bus.ClearTrace();
    uint8_t out[32] = {};
    uint8_t page = 0;
    ASSERT_EQ(ReadPagePacket(bus.handle, bus.sb(), out, kPacketKind, &page), 8);
    EXPECT_EQ(Bytes(out, out + 8), data);
    EXPECT_EQ(zumf_test::Summarise(bus.Trace()).bytes, 0);
}

struct FreeCase {
    const char *name;
    Bytes bitmap;
    int last_page;
    int first, second;  // -1: left as preset
};

// A clear bit is a free page. 0x05 has bits 0 and 2 set, so pages 1 and 3 are found; 0xFF 0xFD
// leaves page 9 alone. An output with no page to report keeps its preset 0xEE.
TEST(FsHelpers, FindFreePagesYieldsTheTwoLowestFreePages) {
    const FreeCase cases[] = {
        {"TwoFree", {0x0B}, 3, 2, -1},
        {"Gaps", {0x05, 0x00}, 15, 1, 3},
        {"AllUsed", {0xFF, 0xFF}, 15, -1, -1},
        {"FreeAboveLastIgnored", {0x0F}, 3, -1, -1},
        {"SecondByte", {0xFF, 0xFD}, 15, 9, -1},
    };
    for (const FreeCase &c : cases) {
        Bytes bitmap = c.bitmap;
        // The added zero bytes look like free pages, so the search must stop at last_page and not
        // at the end of the buffer.
        bitmap.resize(32, 0);
        uint8_t first = 0xEE, second = 0xEE;
        FindFreePages(bitmap.data(), &first, &second, c.last_page);
        EXPECT_EQ(first, c.first < 0 ? 0xEE : c.first) << c.name;
        EXPECT_EQ(second, c.second < 0 ? 0xEE : c.second) << c.name;
    }
}

// Names are checked and changed in place, character by character up to the first bad one: "a.b "
// becomes "A.b " and the b stays small. Zero bytes are accepted as padding.
TEST(FsHelpers, ValidateNameAcceptsTheNameCharactersAndUpperCasesThem) {
    struct NameCase {
        const char *in;
        bool ok;
        const char *out;
    } cases[] = {
        {"A B~", true, "A B~"}, {"A_1{", true, "A_1{"}, {"abc1", true, "ABC1"}, {"a.b ", false, "A.b "},
        {"ab*c", false, "AB*c"}, {"!#$%", true, "!#$%"}, {"&'-@", true, "&'-@"}, {"^`}~", true, "^`}~"},
        {"x\0\0\0", true, "X\0\0\0"}, {"a/bc", false, "A/bc"},
    };
    for (const NameCase &c : cases) {
        uint8_t name[4];
        // A name is exactly four bytes without a terminator, which is why it is copied and
        // compared by length.
        std::memcpy(name, c.in, 4);
        EXPECT_EQ(ValidateName(name), c.ok) << c.in;
        EXPECT_EQ(std::memcmp(name, c.out, 4), 0) << c.in;
    }
}

TEST_F(FsCoreTest, FreeFileHandleGivesTheLowestFreeRecord) {
    StartWith(0x06, Bytes(16 * kPage, 0x5A));
    // The port's slot. File records of 12 bytes start at its offset 16, and a nonzero first byte
    // marks a record as taken. With A in record 0 and C in record 2, the lowest free handle is 1.
    uint8_t *slot = bus.sb() + 35;
    EXPECT_EQ(FreeFileHandle(bus.handle, bus.sb()), 0);
    slot[16] = 'A';
    slot[16 + 24] = 'C';
    EXPECT_EQ(FreeFileHandle(bus.handle, bus.sb()), 1);
    slot[16 + 12] = 'B';
    slot[16 + 36] = 'D';
    EXPECT_EQ(FreeFileHandle(bus.handle, bus.sb()), -5);
    slot[16 + 48] = 0;  // record 4 is not a file handle
    EXPECT_EQ(FreeFileHandle(bus.handle, bus.sb()), -5);
}

}  // namespace
