// SPDX-License-Identifier: MIT
// The 256-bit EEPROM with its one-time-programmable register: the library's page write (write,
// read-back, scratchpad read, keyed copy with the strong pull-up, memory read), refused copies, and
// the register's write, read, status and lock.
#include <gtest/gtest.h>

#include "skeinsim_test_util.h"

namespace {

using namespace skeinsim_test;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFamily = 0x14;

Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The tests call this with 2 to drop the echoed command and address bytes, leaving just the
// device's answer.
Bytes Tail(const Bytes &v, size_t from) { return Bytes(v.begin() + static_cast<std::ptrdiff_t>(from), v.end()); }
Bytes Pattern(size_t n, uint8_t salt) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(salt + 11 * i);
    return v;
}

class OtpEepromTest : public ::testing::Test {
  protected:
    // The extra settings let derived fixtures start the device with a fault or a programmed
    // register. The default is an empty JSON object.
    explicit OtpEepromTest(nlohmann::json extra = nlohmann::json::object()) : rom_(Rom(kFamily, 0x2430)), master_(bus_) {
        DeviceRecord record = Record(rom_, Pattern(32, 0x50));
        record.extra = std::move(extra);
        std::string error;
        std::unique_ptr<skeinsim::Device> device = skeinsim::CreateDevice(record, &error);
        if (!device) {
            ADD_FAILURE() << error;
            // A stand-by device of another family keeps devices()[0] valid after a failed
            // creation, so the test reports its failures instead of crashing.
            device = Make(Record(Rom(0x01, 1)));
        }
        bus_.Add(std::move(device));
    }
    // Writes and reads share one call: a 0xFF in the block leaves the line released, so the
    // device's answer replaces it in the returned bytes.
    Bytes Send(const Bytes &bytes) {
        master_.Match(rom_);
        return master_.Block(bytes);
    }
    // Switches the strong pull-up on and off again. Copies and locks take effect only after this,
    // so it must directly follow the key.
    void Pullup() {
        bus_.Pullup(true, 0);
        bus_.Pullup(false, 15000000);
    }
    DeviceRecord Stored() {
        DeviceRecord record;
        bus_.devices()[0]->Store(&record);
        return record;
    }
    RomBytes rom_;
    Bus bus_;
    Master master_;
};

TEST_F(OtpEepromTest, LibraryPageWriteCopiesTheWholeScratchpad) {
    Bytes image = Pattern(7, 0xA0);
    Send(Cat({0x0F, 0x00}, image));
    EXPECT_EQ(Tail(Send(Cat({0xAA, 0x00}, Bytes(7, 0xFF))), 2), image);
    // Bytes 7 to 31 were never written, so they must read as blank.
    Bytes scratchpad = Tail(Send(Cat({0xAA, 0x00}, Bytes(32, 0xFF))), 2);
    EXPECT_EQ(Bytes(scratchpad.begin(), scratchpad.begin() + 7), image);
    EXPECT_EQ(Bytes(scratchpad.begin() + 7, scratchpad.end()), Bytes(25, 0xFF)) << "blank scratchpad";
    EXPECT_EQ(Send({0x55, 0xA5}), (Bytes{0x55, 0xA5}));
    Pullup();
    // The copy takes all 32 bytes, not just the 7 written. The old pattern in the rest of memory
    // is therefore replaced by 0xFF.
    EXPECT_EQ(Tail(Send(Cat({0xF0, 0x00}, Bytes(32, 0xFF))), 2), scratchpad);
    EXPECT_EQ(Stored().memory, scratchpad);
}

TEST_F(OtpEepromTest, AddressesWrapInsideTheScratchpad) {
    // The four bytes land at 30, 31, 0 and 1.
    Send({0x0F, 0x1E, 1, 2, 3, 4});
    // 0x3E wraps to 0x1E, so reading starts at the same place, and the fifth byte is the untouched
    // position 2.
    EXPECT_EQ(Tail(Send({0xAA, 0x3E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 2), (Bytes{1, 2, 3, 4, 0xFF}));
    // Read memory streams to the end of memory, then 1s.
    EXPECT_EQ(Tail(Send({0xF0, 0x1E, 0xFF, 0xFF, 0xFF}), 2), (Bytes{Pattern(32, 0x50)[30], Pattern(32, 0x50)[31], 0xFF}));
}

struct RefusedCase {
    const char *name;
    uint8_t key;
    bool pullup;
    bool read_first;  // a slot between the key and the pull-up
};

// Makes a failing case print by name instead of as raw bytes.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class OtpRefusedCopyTest : public OtpEepromTest, public ::testing::WithParamInterface<RefusedCase> {};

// The scratchpad pattern differs from memory in every byte, so even a partial copy would show.
TEST_P(OtpRefusedCopyTest, LeavesMemoryAsItWas) {
    const RefusedCase &c = GetParam();
    Send(Cat({0x0F, 0x00}, Pattern(32, 0x01)));
    Send({0x55, c.key});
    // Any slot after the key cancels the pending copy, so the pull-up that follows has no effect.
    if (c.read_first) master_.Byte(0xFF);
    if (c.pullup) Pullup();
    EXPECT_EQ(Tail(Send(Cat({0xF0, 0x00}, Bytes(32, 0xFF))), 2), Pattern(32, 0x50));
    EXPECT_FALSE(bus_.TakeChanged());
}

INSTANTIATE_TEST_SUITE_P(Copies, OtpRefusedCopyTest,
                         ::testing::Values(RefusedCase{"WrongKey", 0x5A, true, false}, RefusedCase{"NoPullup", 0xA5, false, false},
                                           RefusedCase{"SlotBeforePullup", 0xA5, true, true}),
                         [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

class OtpCopyFaultTest : public OtpEepromTest {
  protected:
    OtpCopyFaultTest() : OtpEepromTest({{"faults", {{"copy_fails", 1}}}}) {}
};

// The fault counts down: the first copy uses it up, and the stored record shows 0. The second copy
// works without a new write because the scratchpad has kept its contents.
TEST_F(OtpCopyFaultTest, FirstCopyFailsSecondWorks) {
    Send(Cat({0x0F, 0x00}, Pattern(32, 0x01)));
    Send({0x55, 0xA5});
    Pullup();
    EXPECT_EQ(Tail(Send(Cat({0xF0, 0x00}, Bytes(32, 0xFF))), 2), Pattern(32, 0x50));
    EXPECT_EQ(Stored().extra["faults"]["copy_fails"], 0);
    Send({0x55, 0xA5});
    Pullup();
    EXPECT_EQ(Stored().memory, Pattern(32, 0x01));
}

TEST_F(OtpEepromTest, RegisterWriteReadLockAndStatus) {
    EXPECT_EQ(Tail(Send({0x66, 0x00, 0xFF}), 2), (Bytes{0xFF}));
    Send({0x99, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});
    // Reading from address 2 wraps after the eighth byte, so 1 and 2 come last.
    EXPECT_EQ(Tail(Send(Cat({0xC3, 0x02}, Bytes(8, 0xFF))), 2), (Bytes{3, 4, 5, 6, 7, 8, 1, 2}));
    EXPECT_FALSE(Stored().extra.contains("otp")) << "nothing programmed before the lock";
    Send({0x5A, 0xA5});
    Pullup();
    // The status byte changes from 0xFF to 0xFC once the register is locked.
    EXPECT_EQ(Tail(Send({0x66, 0x00, 0xFF}), 2), (Bytes{0xFC}));
    DeviceRecord stored = Stored();
    // The register is saved as hex text, two digits per byte, and only once it has been locked.
    EXPECT_EQ(stored.extra["otp"], "0102030405060708");
    EXPECT_EQ(stored.extra["otp_locked"], true);
    // Locked: writes are ignored and a second lock changes nothing.
    Send({0x99, 0x00, 9, 9, 9, 9, 9, 9, 9, 9});
    Send({0x5A, 0xA5});
    Pullup();
    // The first value must survive both the ignored write and the second lock.
    EXPECT_EQ(Tail(Send(Cat({0xC3, 0x00}, Bytes(8, 0xFF))), 2), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

class OtpLockedRecordTest : public OtpEepromTest {
  protected:
    OtpLockedRecordTest() : OtpEepromTest({{"otp", "A1A2A3A4A5A6A7A8"}, {"otp_locked", true}}) {}
};

// A register given as already locked must show its saved bytes and the locked status without any
// lock command.
TEST_F(OtpLockedRecordTest, RegisterComesFromTheBusFile) {
    EXPECT_EQ(Tail(Send(Cat({0xC3, 0x00}, Bytes(8, 0xFF))), 2), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));
    EXPECT_EQ(Tail(Send({0x66, 0x00, 0xFF}), 2), (Bytes{0xFC}));
}

}  // namespace
