// SPDX-License-Identifier: MIT
// The EPROM models (memory types 2, 3, 4) on the wire: read commands with their device CRCs,
// page streams with redirection bytes, status memory, byte programming with pulses, read-back and
// sequential addresses, blank state and the bits-per-pulse fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device.h"
#include "skeinsim_test_util.h"

namespace {

using namespace skeinsim_test;
using Bytes = std::vector<uint8_t>;

// Running the CRC16 over bytes followed by their own CRC, sent inverted and low byte first, always
// ends in this value. Comparing against it checks the value, the inversion and the byte order at
// once.
constexpr uint16_t kCrc16Residue = 0xB001;

// Where each family keeps the redirection byte of data page 0 in its status memory, and whether
// its device CRCs are CRC16.
struct FamilyFacts {
    uint8_t family;
    // Page p has its redirection byte at this offset plus p, so page 5 of family 0x0B is at status
    // address 261.
    size_t redirection_offset;
    bool crc16;
};
constexpr FamilyFacts kFamilies[] = {
    {0x09, 1, false}, {0x11, 1, false}, {0x0B, 256, true}, {0x0F, 256, true}, {0x13, 256, true}, {0x12, 1, true},
};
// Looks the family up by linear search. The returned reference points into the constant table, so
// it stays valid for the whole run.
const FamilyFacts &Facts(uint8_t family) {
    for (const FamilyFacts &f : kFamilies)
        if (f.family == family) return f;
    // This records a failure without leaving the function. The first table entry is then returned
    // only so that the caller still gets a valid reference.
    ADD_FAILURE() << "family " << int(family) << " not in the table";
    return kFamilies[0];
}

// Each byte is i * multiplier + offset, cut to 8 bits. With 13 and 5, address 0x20 holds 421 - 256
// = 0xA5. An odd multiplier makes neighbouring bytes differ, so an answer shifted by one address
// is noticed.
Bytes Pattern(size_t n, unsigned multiplier, unsigned offset) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * multiplier + offset);
    return bytes;
}

// The first vector is taken by value and extended, so the caller's copy is left alone.
Bytes Join(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One EPROM device on a bus, with patterned memory and status (or blank ones).
class EpromBus {
  public:
    // The master is built from the bus, so bus_ must stay declared before master_ below. A blank
    // device gets a record without memory or status, while memory_ and status_ are filled with
    // 0xFF as the expected contents.
    explicit EpromBus(uint8_t family, bool blank = false, const char *faults = nullptr)
        : rom_(Rom(family, 0x5151)), info_(skeinsim::FamilyInfoFor(family)), master_(bus_) {
        memory_ = blank ? Bytes(info_.MemorySize(), 0xFF) : Pattern(info_.MemorySize(), 13, 5);
        status_ = blank ? Bytes(info_.StatusSize(), 0xFF) : Pattern(info_.StatusSize(), 29, 1);
        DeviceRecord record = Record(rom_, blank ? Bytes() : memory_);
        record.has_status = !blank;
        if (!blank) record.status = status_;
        if (faults) record.extra["faults"] = nlohmann::json::parse(faults);
        std::string error;
        auto device = skeinsim::CreateDevice(record, &error);
        // An EXPECT is used because a fatal assertion cannot return from a constructor. If
        // creation fails, the bus stays empty and the error text is in the test log.
        EXPECT_NE(device, nullptr) << error;
        if (device) bus_.Add(std::move(device));
    }
    // Selects the device, sends the bytes (checking their echo) and reads n bytes.
    Bytes Command(const Bytes &bytes, size_t n) {
        master_.Match(rom_);
        // The device only listens during these bytes, so the master must read back exactly what it
        // sent.
        EXPECT_EQ(master_.Block(bytes), bytes) << "echo";
        return master_.Read(n);
    }
    // Asks the device to write its state into a fresh record, so fields the device does not set
    // keep their defaults. The tests use this to tell "not saved" from "saved as 0xFF".
    DeviceRecord Stored() {
        DeviceRecord record;
        bus_.devices()[0]->Store(&record);
        return record;
    }
    // A byte of the saved memory (an untouched blank device is saved without memory: 0xFF).
    uint8_t StoredByte(size_t address) {
        DeviceRecord record = Stored();
        return record.has_memory ? record.memory.at(address) : 0xFF;
    }

    RomBytes rom_;
    const skeinsim::FamilyInfo &info_;
    Bus bus_;
    Master master_;
    // These are the contents at creation. They are not updated when a test programs the device, so
    // they serve as the "before" image.
    Bytes memory_, status_;
};

// ---- Reads: the answer is described as a list of segments, each checked on its own ----

enum class Seg { kCrc8Header, kMemory, kStatus, kCrc8, kCrc16, kCrc16Header, kRedirection, kRedirectionHeader, kOnes };
// The defaults let a CRC segment be written with its kind alone, since its length is fixed by
// SegmentLength.
struct Segment {
    Seg kind;
    size_t start = 0;   // address (memory, status) or data page (redirection)
    size_t length = 0;  // memory, status, ones
};
Segment Crc8Header() { return {Seg::kCrc8Header}; }
Segment Mem(size_t a, size_t n) { return {Seg::kMemory, a, n}; }
Segment Stat(size_t a, size_t n) { return {Seg::kStatus, a, n}; }
Segment Crc8() { return {Seg::kCrc8}; }
Segment Crc16() { return {Seg::kCrc16}; }
Segment Crc16Header() { return {Seg::kCrc16Header}; }
Segment Redir(size_t page) { return {Seg::kRedirection, page}; }
Segment RedirHeader(size_t page) { return {Seg::kRedirectionHeader, page}; }
Segment Ones(size_t n) { return {Seg::kOnes, 0, n}; }

// The number of bytes a segment takes on the wire. A redirection segment is three: the redirection
// byte and the two bytes of its CRC16. Memory, status and ones carry their own length.
size_t SegmentLength(const Segment &s) {
    switch (s.kind) {
    case Seg::kCrc8Header:
    case Seg::kCrc8:
        return 1;
    case Seg::kCrc16:
    case Seg::kCrc16Header:
        return 2;
    case Seg::kRedirection:
    case Seg::kRedirectionHeader:
        return 3;
    default:
        return s.length;
    }
}

struct ReadCase {
    const char *name;
    uint8_t family;
    Bytes command;  // command and address bytes
    // In wire order. The order matters to the checks too, because a CRC segment is checked against
    // the memory or status segment before it.
    std::vector<Segment> answer;
};

class EpromModelReadTest : public ::testing::TestWithParam<ReadCase> {};

// The lengths are added up first so that the whole answer is read in one go after a single
// command. The reply is then cut into segments and each is checked by its own rule, with the trace
// giving the offset where a failing segment starts.
TEST_P(EpromModelReadTest, AnswerMatchesTheDevice) {
    const ReadCase &c = GetParam();
    EpromBus sim(c.family);
    size_t total = 0;
    for (const Segment &s : c.answer) total += SegmentLength(s);
    Bytes reply = sim.Command(c.command, total);

    size_t at = 0;
    // Kept across loop turns so that a CRC segment can be checked together with the bytes it
    // covers. It is still empty if no memory or status segment has come yet.
    Bytes data;  // bytes of the last memory or status segment
    for (const Segment &s : c.answer) {
        Bytes part(reply.begin() + static_cast<long>(at), reply.begin() + static_cast<long>(at + SegmentLength(s)));
        SCOPED_TRACE("answer byte " + std::to_string(at));
        switch (s.kind) {
        case Seg::kCrc8Header:
            // A CRC8 run over bytes and then their own CRC gives 0, so the expected CRC need not
            // be worked out separately. Here it covers the command and both address bytes.
            EXPECT_EQ(skeinsim::Crc8(Join(c.command, part).data(), c.command.size() + 1), 0);
            break;
        case Seg::kMemory:
            data = Bytes(sim.memory_.begin() + static_cast<long>(s.start),
                         sim.memory_.begin() + static_cast<long>(s.start + s.length));
            EXPECT_EQ(part, data);
            break;
        case Seg::kStatus:
            data = Bytes(sim.status_.begin() + static_cast<long>(s.start),
                         sim.status_.begin() + static_cast<long>(s.start + s.length));
            EXPECT_EQ(part, data);
            break;
        case Seg::kCrc8:
            // A page CRC covers only the bytes sent since the start of that segment. When the read
            // begins at 0x30, the first CRC covers the 16 bytes up to 0x3F and not the whole page.
            EXPECT_EQ(skeinsim::Crc8(Join(data, part).data(), data.size() + 1), 0);
            break;
        case Seg::kCrc16:
            EXPECT_EQ(skeinsim::Crc16(Join(data, part).data(), data.size() + 2), kCrc16Residue);
            break;
        case Seg::kCrc16Header: {
            // The first CRC16 of a read without redirection bytes covers the command and address
            // as well as the data. Later ones cover the data alone and use kCrc16.
            Bytes covered = Join(Join(c.command, data), part);
            EXPECT_EQ(skeinsim::Crc16(covered.data(), covered.size()), kCrc16Residue);
            break;
        }
        case Seg::kRedirection:
        case Seg::kRedirectionHeader: {
            // For family 0x0B and page 5 this is status_[256 + 5], which the pattern sets to 261 *
            // 29 + 1, or 0x92 in 8 bits.
            EXPECT_EQ(part[0], sim.status_[Facts(c.family).redirection_offset + s.start]) << "page " << s.start;
            // The first redirection byte of a command shares its CRC with the command and address
            // bytes. Those for the following pages are covered on their own.
            Bytes covered = s.kind == Seg::kRedirectionHeader ? Join(c.command, part) : part;
            EXPECT_EQ(skeinsim::Crc16(covered.data(), covered.size()), kCrc16Residue);
            break;
        }
        case Seg::kOnes:
            // Once the device has nothing more to send it leaves the line released, which the
            // master reads as 1s.
            EXPECT_EQ(part, Bytes(s.length, 0xFF));
            break;
        }
        at += SegmentLength(s);
    }
}

// Most cases run past the last segment to show that the device then falls silent. Starts in
// mid-page check the shortened first page: 0x1F10 lies in page 0x1F10 / 32 = 248, with 16 bytes
// left in it. An address past the end, or a command the family does not have, must give 1s at once
// with no header CRC.
INSTANTIATE_TEST_SUITE_P(
    Commands, EpromModelReadTest,
    ::testing::Values(
        ReadCase{"SmallReadMemoryToTheEnd", 0x09, {0xF0, 0x5E, 0x00}, {Crc8Header(), Mem(0x5E, 0x22), Ones(3)}},
        ReadCase{"SmallPagesFromMidPage", 0x09, {0xC3, 0x30, 0x00},
                 {Crc8Header(), Mem(0x30, 16), Crc8(), Mem(0x40, 32), Crc8(), Mem(0x60, 32), Crc8(), Ones(2)}},
        ReadCase{"Small512LastPage", 0x11, {0xC3, 0x20, 0x00}, {Crc8Header(), Mem(0x20, 32), Crc8(), Ones(2)}},
        ReadCase{"SmallStatus", 0x09, {0xAA, 0x00, 0x00}, {Crc8Header(), Stat(0, 8), Crc8(), Ones(2)}},
        ReadCase{"SmallStatusFromMiddle", 0x11, {0xAA, 0x05, 0x00}, {Crc8Header(), Stat(5, 3), Crc8(), Ones(1)}},
        ReadCase{"ExtPagesWithRedirection", 0x0B, {0xA5, 0xA0, 0x00},
                 {RedirHeader(5), Mem(0xA0, 32), Crc16(), Redir(6), Mem(0xC0, 32), Crc16()}},
        ReadCase{"ExtLastPage", 0x13, {0xA5, 0xE0, 0x01}, {RedirHeader(15), Mem(0x1E0, 32), Crc16(), Ones(3)}},
        ReadCase{"ExtHighPageFromMidPage", 0x0F, {0xA5, 0x10, 0x1F},
                 {RedirHeader(248), Mem(0x1F10, 16), Crc16(), Redir(249), Mem(0x1F20, 32), Crc16()}},
        ReadCase{"ExtStatusPages", 0x0B, {0xAA, 0x00, 0x01}, {Stat(256, 8), Crc16Header(), Stat(264, 8), Crc16()}},
        ReadCase{"ExtStatusEnd", 0x0B, {0xAA, 0x3A, 0x01}, {Stat(0x13A, 6), Crc16Header(), Ones(2)}},
        ReadCase{"ExtReadMemoryEndsWithCrc", 0x13, {0xF0, 0xF0, 0x01}, {Mem(0x1F0, 16), Crc16Header(), Ones(2)}},
        ReadCase{"SwitchPages", 0x12, {0xA5, 0x40, 0x00},
                 {RedirHeader(2), Mem(0x40, 32), Crc16(), Redir(3), Mem(0x60, 32), Crc16(), Ones(2)}},
        ReadCase{"SwitchStatus", 0x12, {0xAA, 0x00, 0x00}, {Stat(0, 8), Crc16Header(), Ones(2)}},
        ReadCase{"SmallPastTheEnd", 0x09, {0xF0, 0x80, 0x00}, {Ones(4)}},
        ReadCase{"ExtPastTheEnd", 0x0B, {0xA5, 0x00, 0x08}, {Ones(4)}},
        ReadCase{"SmallHasNoExtendedRead", 0x09, {0xA5, 0x00, 0x00}, {Ones(4)}},
        ReadCase{"ExtHasNoCrc8PageRead", 0x0B, {0xC3, 0x00, 0x00}, {Ones(4)}}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// ---- Programming ----

struct ProgramCase {
    const char *name;
    uint8_t family;
    // Picks the target: status memory with command 0x55, or data memory with 0x0F.
    bool status;
    uint16_t address;
    Bytes data;  // programmed one after the other, the first with the command
};

class EpromModelProgramTest : public ::testing::TestWithParam<ProgramCase> {};

// For each byte the order is fixed: send it, read the CRC, give the pulse, read the result back.
// The device then moves to the next address by itself, so from the second byte on only data is
// sent.
TEST_P(EpromModelProgramTest, CrcPulseReadBackAndNextAddress) {
    const ProgramCase &c = GetParam();
    const bool crc16 = Facts(c.family).crc16;
    EpromBus sim(c.family);
    // Both images are copied although just one is programmed, so the final comparison also catches
    // a write that lands in the wrong memory.
    Bytes expected_memory = sim.memory_, expected_status = sim.status_;
    Bytes &expected = c.status ? expected_status : expected_memory;
    const uint8_t command = c.status ? 0x55 : 0x0F;
    const uint8_t lo = c.address & 0xFF, hi = c.address >> 8;

    sim.master_.Match(sim.rom_);
    for (size_t i = 0; i < c.data.size(); ++i) {
        SCOPED_TRACE("byte " + std::to_string(i));
        const uint16_t address = static_cast<uint16_t>(c.address + i);
        const uint8_t d = c.data[i];
        // Command, address low byte, address high byte and data for the first byte; a lone data
        // byte afterwards.
        Bytes sent = i == 0 ? Bytes{command, lo, hi, d} : Bytes{d};
        EXPECT_EQ(sim.master_.Block(sent), sent);
        Bytes crc = sim.master_.Read(crc16 ? 2 : 1);
        // First byte: CRC over command, address and data from 0; then over the data byte seeded with
        // the byte's address (CRC8: its low byte).
        if (crc16) {
            // Seeding with the address proves that the device has advanced. In the case starting
            // at 0x12FF the second byte is seeded with 0x1300, so the carry into the high byte is
            // checked too.
            uint16_t value = i == 0 ? skeinsim::Crc16(sent.data(), sent.size()) : skeinsim::Crc16(&d, 1, address);
            value = static_cast<uint16_t>(~value);
            // The CRC16 goes out inverted with its low byte first, whereas the CRC8 below is sent
            // as it is.
            EXPECT_EQ(crc, (Bytes{static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)}));
        } else {
            uint8_t value = i == 0 ? skeinsim::Crc8(sent.data(), sent.size())
                                   : skeinsim::Crc8(&d, 1, static_cast<uint8_t>(address & 0xFF));
            EXPECT_EQ(crc[0], value);
        }
        sim.bus_.ProgramPulse();
        // Programming can only turn 1s into 0s, so the result is the AND of old and new. In the
        // first case address 0x1E holds 0x8B, and programming 0x0F leaves 0x0B.
        expected[address] &= d;
        EXPECT_EQ(sim.master_.Read(1)[0], expected[address]);
    }
    DeviceRecord stored = sim.Stored();
    EXPECT_EQ(stored.memory, expected_memory);
    EXPECT_EQ(stored.status, expected_status);
    // A save is asked for only when a bit was cleared.
    EXPECT_EQ(sim.bus_.TakeChanged(), expected_memory != sim.memory_ || expected_status != sim.status_);
}

// The addresses sit next to edges: 0x1E runs across the page boundary at 0x20, 0x3E and 0x3F are
// the last two bytes of family 0x11, and status address 256 + 5 is the redirection byte of page 5.
INSTANTIATE_TEST_SUITE_P(
    Programs, EpromModelProgramTest,
    ::testing::Values(ProgramCase{"SmallDataAcrossPages", 0x09, false, 0x1E, {0x0F, 0xA5, 0x00, 0x7E}},
                      ProgramCase{"SmallStatusRedirection", 0x09, true, 3, {0xFC}},
                      ProgramCase{"Small512LastBytes", 0x11, false, 0x3E, {0x00, 0x11}},
                      ProgramCase{"ExtDataAcrossPages", 0x0B, false, 0x1E, {0x0F, 0xA5, 0x00, 0x7E}},
                      ProgramCase{"ExtHighAddress", 0x0F, false, 0x12FF, {0x12, 0x34, 0x56}},
                      ProgramCase{"ExtStatusRedirection", 0x13, true, 256 + 5, {0xFA, 0x00}},
                      ProgramCase{"SwitchStatus", 0x12, true, 0, {0x0F, 0x3C}}),
    [](const ::testing::TestParamInfo<ProgramCase> &info) { return std::string(info.param.name); });

// Programs one byte with a full command and one pulse; returns the byte read back.
uint8_t ProgramOnce(EpromBus &sim, uint8_t command, uint16_t address, uint8_t data, bool pulse = true) {
    sim.master_.Match(sim.rom_);
    sim.master_.Block({command, static_cast<uint8_t>(address & 0xFF), static_cast<uint8_t>(address >> 8), data});
    // The CRC must be read out before the pulse: one byte of CRC8 for kMemEprom, two of CRC16 for
    // the other types used here. Its value is left unchecked, as the test above covers it.
    sim.master_.Read(skeinsim::FamilyInfoFor(sim.rom_[0]).memory_type == skeinsim::kMemEprom ? 1 : 2);
    if (pulse) sim.bus_.ProgramPulse();
    // Without a pulse there is no read-back byte, and the released line gives 0xFF.
    return sim.master_.Read(1)[0];
}

TEST(EpromModelPulseTest, OnlyAPulseProgramsAndItOnlyClearsBits) {
    struct Case {
        uint8_t old_value, data;
        bool pulse;
        uint8_t read, stored;
    };
    const Case cases[] = {
        {0x0F, 0xF0, true, 0x00, 0x00},  // bits already 0 stay 0
        {0x5A, 0xFF, true, 0x5A, 0x5A},  // nothing to clear
        {0xFF, 0x00, false, 0xFF, 0xFF}, // no pulse: the line stays released, nothing changes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("old " + std::to_string(c.old_value) + " data " + std::to_string(c.data));
        EpromBus sim(0x0B, true);
        // A blank byte is 0xFF, so programming the old value first leaves exactly that value in
        // place.
        ProgramOnce(sim, 0x0F, 0x21, c.old_value);
        // The second command goes to the same address, so the result is old AND data: 0x0F and
        // 0xF0 give 0x00.
        EXPECT_EQ(ProgramOnce(sim, 0x0F, 0x21, c.data, c.pulse), c.read);
        EXPECT_EQ(sim.StoredByte(0x21), c.stored);
    }
}

TEST(EpromModelPulseTest, NothingPastTheEnd) {
    // Type 2 status memory has 8 bytes: address 8 is not there.
    EpromBus small(0x09);
    EXPECT_EQ(ProgramOnce(small, 0x55, 8, 0x00), 0xFF);
    // A refused address must not ask for a save either.
    EXPECT_FALSE(small.bus_.TakeChanged());
    EXPECT_EQ(small.Stored().status, small.status_);

    // Sequential programming ends with the last byte of memory.
    EpromBus sim(0x11);
    EXPECT_EQ(ProgramOnce(sim, 0x0F, 0x3F, 0x00), 0x00);
    // The address would now be 0x40, past the 64 bytes of this family. The echo still matches
    // because the master sees its own bits on the line.
    EXPECT_EQ(sim.master_.Block({0x00}), Bytes{0x00});
    EXPECT_EQ(sim.master_.Read(1), Bytes{0xFF});  // no CRC
    // Even with a pulse, nothing may change, neither past the end nor by wrapping to address 0.
    sim.bus_.ProgramPulse();
    EXPECT_EQ(sim.master_.Read(1), Bytes{0xFF});
    Bytes expected = sim.memory_;
    expected[0x3F] = 0x00;
    EXPECT_EQ(sim.Stored().memory, expected);
}

// ---- Blank devices ----

class EpromModelBlankTest : public ::testing::TestWithParam<FamilyFacts> {};

// A blank device is saved without memory and status until something is programmed. Programming a
// single status byte is then enough to have both saved in full.
TEST_P(EpromModelBlankTest, AllOnesAndSavedWholeOnceProgrammed) {
    const FamilyFacts &f = GetParam();
    EpromBus sim(f.family, true);
    EXPECT_FALSE(sim.Stored().has_memory);
    EXPECT_FALSE(sim.Stored().has_status);
    // Reads the last 8 status bytes. The CRC8 families send the CRC of the command first, so 9
    // bytes are read from them and only the last 8 are compared.
    Bytes last_status = sim.Command({0xAA, static_cast<uint8_t>((sim.info_.StatusSize() - 8) & 0xFF),
                                     static_cast<uint8_t>((sim.info_.StatusSize() - 8) >> 8)},
                                    f.crc16 ? 8 : 9);
    EXPECT_EQ(Bytes(last_status.end() - 8, last_status.end()), Bytes(8, 0xFF));

    const size_t redirection = f.redirection_offset + 1;  // data page 1
    ProgramOnce(sim, 0x55, static_cast<uint16_t>(redirection), 0xFD);
    DeviceRecord stored = sim.Stored();
    Bytes expected_status(sim.info_.StatusSize(), 0xFF);
    expected_status[redirection] = 0xFD;
    EXPECT_EQ(stored.memory, Bytes(sim.info_.MemorySize(), 0xFF));
    EXPECT_EQ(stored.status, expected_status);
}

// The family is printed in decimal in the test name, so 0x0B appears as Family11.
INSTANTIATE_TEST_SUITE_P(Families, EpromModelBlankTest, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<FamilyFacts> &info) {
                             return "Family" + std::to_string(info.param.family);
                         });

// ---- Fault: a device that takes only k bits per pulse ----

class EpromModelBitsPerPulseTest : public ::testing::TestWithParam<int> {};

// The expected value is worked out beside the device, one pass at a time. With k = 3 and data 0x5A
// the first pulse clears bits 0, 2 and 5, giving 0xDA, and the second clears bit 7, giving 0x5A.
TEST_P(EpromModelBitsPerPulseTest, EachPulseClearsAtMostKBitsLowestFirst) {
    const int k = GetParam();
    std::string faults = R"({"bits_per_pulse": )" + std::to_string(k) + "}";
    for (uint8_t family : {uint8_t{0x09}, uint8_t{0x0F}}) {
        SCOPED_TRACE("family " + std::to_string(family));
        EpromBus sim(family, true, faults.c_str());
        const uint8_t data = 0x5A;  // asks for bits 0, 2, 5 and 7
        uint8_t value = 0xFF;
        // Four bits have to be cleared, so four passes are just enough for k = 1: 0xFE, 0xFA,
        // 0xDA, 0x5A. Larger limits finish earlier, and the remaining passes must change nothing.
        for (int pass = 0; pass < 4; ++pass) {
            int left = k;
            for (int bit = 0; bit < 8 && left > 0; ++bit)
                if ((value >> bit & 1) && !(data >> bit & 1)) {
                    value = static_cast<uint8_t>(value & ~(1u << bit));
                    --left;
                }
            EXPECT_EQ(ProgramOnce(sim, 0x0F, 0x44, data), value) << "pass " << pass;
        }
        // With k = 0 no pulse ever clears a bit, so the byte stays blank.
        EXPECT_EQ(sim.StoredByte(0x44), k ? data : 0xFF);
    }
}

// 0 and 8 are the ends of the accepted range.
INSTANTIATE_TEST_SUITE_P(Limits, EpromModelBitsPerPulseTest, ::testing::Values(0, 1, 3, 8));

// A value just outside 0 to 8 on either side, or one of the wrong type, must stop the device from
// being created, and the error must name the setting.
TEST(EpromModelFaultTest, BadBitsPerPulseIsRefused) {
    for (const char *faults : {R"({"bits_per_pulse": 9})", R"({"bits_per_pulse": -1})", R"({"bits_per_pulse": "2"})"}) {
        DeviceRecord record = Record(Rom(0x0B, 3));
        record.extra["faults"] = nlohmann::json::parse(faults);
        std::string error;
        EXPECT_EQ(skeinsim::CreateDevice(record, &error), nullptr) << faults;
        EXPECT_NE(error.find("bits_per_pulse"), std::string::npos) << error;
    }
}

}  // namespace
