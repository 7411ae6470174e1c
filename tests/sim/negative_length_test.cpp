// SPDX-License-Identifier: MIT
// Every length, count and capacity argument of the exported functions with negative values: the
// call gives its refusal (or, where its definition says so, the value back), writes nothing into
// the caller's buffer and changes nothing on the device. A capacity read as an unsigned number
// would let a read run past the caller's buffer.
#include <climits>

#include "file_ops_fixture.h"

namespace {

using namespace file_ops;

constexpr size_t kBufferSize = 8;  // what the caller owns
constexpr size_t kGuardSize = 120;  // watched beyond it
constexpr uint8_t kUntouched = 0xEE;
constexpr int16_t kNegatives[] = {-2, -100, -32768};
constexpr uint8_t kEprom = 0x0B;
constexpr uint8_t kAddFile = 100;
constexpr int kFileLength = 40;

struct NegativeCase {
    const char *name;
    uint8_t family;
    // Runs the call with the negative value on a device holding file A.1 of kFileLength bytes
    // (A.100, an open add file, on the EPROM device inside a program job).
    std::function<int(Fs &, int16_t value, uint8_t *buffer)> call;
    int expected;  // the result, or kValueItself: the value given

};
constexpr int kValueItself = INT32_MIN;

int16_t OpenedFile(Fs &fs, uint8_t extension) {
    Bytes entry = EntryFor("A", extension);
    return QXOpenFile(fs.h(), fs.sb(), entry.data());
}

const NegativeCase kCases[] = {
    {"ReadFileCapacity", 0x06,
     [](Fs &fs, int16_t v, uint8_t *b) { return QXReadFile(fs.h(), fs.sb(), OpenedFile(fs, 1), b, v); },
     ZUMF_FS_BUFFER_TOO_SMALL},
    {"ReadFileCapacityAddFile", kEprom,
     [](Fs &fs, int16_t v, uint8_t *b) { return QXReadFile(fs.h(), fs.sb(), OpenedFile(fs, kAddFile), b, v); },
     ZUMF_FS_BUFFER_TOO_SMALL},
    {"ReadPacketCapacity", 0x06, [](Fs &fs, int16_t v, uint8_t *b) { return QXReadPacket(fs.h(), fs.sb(), 1, b, v); },
     ZUMF_TP_BUFFER_TOO_SMALL},
    {"WritePacketLength", 0x06, [](Fs &fs, int16_t v, uint8_t *b) { return QXWritePacket(fs.h(), fs.sb(), 1, b, v); },
     ZUMF_TP_FAILED},
    {"BlockIOLength", 0x06, [](Fs &fs, int16_t v, uint8_t *b) { return QXBlockIO(fs.h(), b, v); }, kValueItself},
    {"BlockStreamLength", 0x06, [](Fs &fs, int16_t v, uint8_t *b) { return QXBlockStream(fs.h(), b, v); },
     kValueItself},
    // The CRC of no bytes: the seed.
    {"CrcLength", 0x06, [](Fs &, int16_t v, uint8_t *b) { return static_cast<int>(QXCRC(v, b, 0x5A, 0)); }, 0x5A},
    {"WriteFileLength", 0x06,
     [](Fs &fs, int16_t v, uint8_t *b) { return QXWriteFile(fs.h(), fs.sb(), fs.Create("B", 1), b, v); },
     ZUMF_FS_NOT_ALLOWED},
    {"ProgramBlockLength", kEprom,
     [](Fs &fs, int16_t v, uint8_t *b) {
         int16_t bits = 8;
         return QXProgramBlock(fs.h(), fs.sb(), b, v, 64, &bits);
     },
     ZUMF_TP_FAILED},
    {"WriteAddFileLength", kEprom,
     [](Fs &fs, int16_t v, uint8_t *b) { return QXWriteAddFile(fs.h(), fs.sb(), OpenedFile(fs, kAddFile), 1, 0, b, v); },
     ZUMF_FS_NOT_ALLOWED},
    {"WriteAddFileOffset", kEprom,
     [](Fs &fs, int16_t v, uint8_t *b) { return QXWriteAddFile(fs.h(), fs.sb(), OpenedFile(fs, kAddFile), 0, v, b, 4); },
     ZUMF_FS_NOT_ALLOWED},
};
void PrintTo(const NegativeCase &c, std::ostream *os) { *os << c.name; }

// The device with its file: NVRAM formatted with A.1; the EPROM device with the open add file A.100
// written through a program job and a new job pending.
bool Prepare(Fs &fs) {
    if (fs.info.family != kEprom) return fs.Write("A", 1, Text(kFileLength)) == kFileLength;
    Bytes data = Text(kFileLength);
    Bytes entry = EntryFor("A", kAddFile);
    int16_t space = 0;
    if (QXCreateProgramJob(fs.h(), fs.sb()) != 1 || QXFormat(fs.h(), fs.sb()) != 1) return false;
    const int16_t fh = QXCreateFile(fs.h(), fs.sb(), &space, entry.data());
    if (fh < 0 || QXWriteAddFile(fs.h(), fs.sb(), fh, 1, 0, data.data(), kFileLength) != kFileLength) return false;
    QXCloseFile(fs.h(), fs.sb(), fh);
    return QXDoProgramJob(fs.h(), fs.sb()) == 1 && QXCreateProgramJob(fs.h(), fs.sb()) == 1;
}

class NegativeLengthTest : public ::testing::TestWithParam<std::tuple<Driver, NegativeCase>> {};

TEST_P(NegativeLengthTest, RefusedWithoutWritingAnything) {
    const NegativeCase &c = std::get<1>(GetParam());
    Fs fs(std::get<0>(GetParam()), c.family, c.family != kEprom);
    ASSERT_TRUE(fs.started);
    ASSERT_TRUE(Prepare(fs));
    const Bytes memory = fs.Memory();
    for (const int16_t value : kNegatives) {
        Bytes buffer(kBufferSize + kGuardSize, kUntouched);
        const int r = c.call(fs, value, buffer.data());
        EXPECT_EQ(r, c.expected == kValueItself ? value : c.expected) << "value " << value;
        EXPECT_EQ(buffer, Bytes(kBufferSize + kGuardSize, kUntouched)) << "value " << value;
        for (int16_t fh = 0; fh < 4; ++fh) QXCloseFile(fs.h(), fs.sb(), fh);
    }
    EXPECT_EQ(fs.Memory(), memory);
}

// -1 asks QXReadFile for the length alone: nothing is copied.
TEST(NegativeLength, ReadFileCapacityMinusOneCountsOnly) {
    for (const Driver driver : {Driver::Fallback, Driver::Native}) {
        Fs fs(driver, 0x06);
        ASSERT_READY(fs);
        ASSERT_TRUE(Prepare(fs));
        Bytes buffer(kBufferSize + kGuardSize, kUntouched);
        EXPECT_EQ(QXReadFile(fs.h(), fs.sb(), OpenedFile(fs, 1), buffer.data(), -1), kFileLength);
        EXPECT_EQ(buffer, Bytes(kBufferSize + kGuardSize, kUntouched));
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, NegativeLengthTest,
                         ::testing::Combine(TRANSPORT_BOTH_DRIVERS, ::testing::ValuesIn(kCases)),
                         transport_test::CaseParamName<NegativeCase>);

}  // namespace
