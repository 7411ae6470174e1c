// SPDX-License-Identifier: MIT
// Shared pieces of the page transport tests: a fixture per simulator build, a reference encoder
// of page packets (written here, independent of the library), and trace helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "sim_bus.h"
#include "zumf32.h"

namespace transport_test {

using zumf_test::DeviceSpec;
using zumf_test::Driver;
using zumf_test::Rom;
using zumf_test::SimBus;
using Bytes = std::vector<uint8_t>;

constexpr int kPageSize = 32;
constexpr uint8_t kMatchRom = 0x55;

// Port slot bytes the tests set or read in the state buffer: the first port's slot and two of
// its fields.
constexpr size_t kFirstSlot = 35;
constexpr size_t kSlotLastReadPage = 147;
constexpr size_t kSlotContinueRead = 153;
// Program-job flag and the RomCode at the start of the program job area.
constexpr size_t kProgramJobFlag = 0;
constexpr size_t kProgramJobRom = 2499;

// Reference CRC16 (reflected polynomial 0xA001), bit by bit.
inline uint16_t RefCrc16(const Bytes &bytes, uint16_t seed) {
    uint16_t crc = seed;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Reference CRC8 (reflected polynomial 0x8C), bit by bit.
inline uint8_t RefCrc8(const Bytes &bytes, uint8_t seed = 0) {
    uint8_t crc = seed;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
    }
    return crc;
}

// The packet stream for data on a starting page: length field, data, complemented CRC16 seeded
// with the page number, low byte first.
inline Bytes EncodePacket(int page, const Bytes &data) {
    Bytes out;
    const size_t n = data.size();
    if (n < 255) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0xFF);
        out.push_back(static_cast<uint8_t>(n - 255));
    }
    out.insert(out.end(), data.begin(), data.end());
    const uint16_t crc = static_cast<uint16_t>(~RefCrc16(out, static_cast<uint16_t>(page)));
    out.push_back(static_cast<uint8_t>(crc));
    out.push_back(static_cast<uint8_t>(crc >> 8));
    return out;
}

// n data bytes of a recognisable pattern.
inline Bytes Pattern(size_t n, uint8_t salt = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3 + salt);
    return out;
}

// A memory image of the given pages, filled with fill.
inline Bytes Image(int pages, uint8_t fill) { return Bytes(static_cast<size_t>(pages) * kPageSize, fill); }

inline void Place(Bytes *memory, int page, const Bytes &bytes) {
    std::copy(bytes.begin(), bytes.end(), memory->begin() + static_cast<long>(page) * kPageSize);
}

// A device's data or status memory as the simulator holds it now, from its bus file. (The json
// document is kept in a local: a range over a member of a temporary would dangle.)
inline Bytes DeviceBytes(const SimBus &bus, const Rom &rom, const char *key) {
    const nlohmann::json file = bus.BusFile();
    for (const auto &d : file.at("devices"))
        if (d.value("rom", std::string()) == zumf_test::RomHex(rom)) return zumf_test::FromHex(d.value(key, std::string()));
    return {};
}
inline Bytes MemoryOf(const SimBus &bus, const Rom &rom) { return DeviceBytes(bus, rom, "memory"); }
inline Bytes StatusOf(const SimBus &bus, const Rom &rom) { return DeviceBytes(bus, rom, "status"); }

// Where two byte strings differ, for messages that stay short.
inline std::string Difference(const Bytes &actual, const Bytes &expected) {
    if (actual.size() != expected.size())
        return "size " + std::to_string(actual.size()) + " instead of " + std::to_string(expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        if (actual[i] != expected[i])
            return "byte " + std::to_string(i) + " (page " + std::to_string(i / kPageSize) + " offset " +
                   std::to_string(i % kPageSize) + ") is " + std::to_string(actual[i]) + " instead of " +
                   std::to_string(expected[i]);
    return "";
}

inline size_t CountEvents(const std::vector<SkeinSimEvent> &events, int kind) {
    size_t n = 0;
    for (const SkeinSimEvent &e : events) n += e.kind == kind;
    return n;
}

// Bytes written to the bus, in order.
inline Bytes WrittenBytes(const std::vector<SkeinSimEvent> &events) {
    Bytes out;
    for (const SkeinSimEvent &e : events)
        if (e.kind == SKEINSIM_EVENT_BYTE) out.push_back(static_cast<uint8_t>(e.written));
    return out;
}

// Index of the first byte event that wrote value, or -1.
inline long FindWritten(const std::vector<SkeinSimEvent> &events, uint8_t value, size_t from = 0) {
    for (size_t i = from; i < events.size(); ++i)
        if (events[i].kind == SKEINSIM_EVENT_BYTE && events[i].written == value) return static_cast<long>(i);
    return -1;
}

// The command byte at events[at] went out at overdrive speed right behind the selection, with
// no reset in front of it.
inline ::testing::AssertionResult SentAfterOverdriveSelection(const std::vector<SkeinSimEvent> &events, long at) {
    if (at <= 0) return ::testing::AssertionFailure() << "command byte not found";
    const size_t i = static_cast<size_t>(at);
    if (events[i].speed != 1) return ::testing::AssertionFailure() << "command sent at normal speed";
    if (events[i - 1].kind != SKEINSIM_EVENT_BYTE) return ::testing::AssertionFailure() << "command sent behind a reset";
    return ::testing::AssertionSuccess();
}

inline std::string DriverParamName(const ::testing::TestParamInfo<Driver> &info) {
    return zumf_test::DriverName(info.param);
}

// Cases carry a name made of letters, digits and underscores.
template <typename Case>
std::string CaseParamName(const ::testing::TestParamInfo<std::tuple<Driver, Case>> &info) {
    return zumf_test::DriverName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

// A simulated bus of one build with devices, a running session and a selected device.
class BusUser {
  protected:
    explicit BusUser(Driver driver) : bus(driver) {}

    // Puts the devices on the bus, starts the session and selects the first device.
    void Start(const std::vector<DeviceSpec> &devices) {
        for (const DeviceSpec &d : devices) bus.Add(d);
        bus.Save();
        ASSERT_GT(bus.Start(), 0);
        ASSERT_EQ(bus.Select(devices.front().rom), 1);
    }

    uint8_t &SlotByte(size_t offset) { return bus.state[kFirstSlot + offset]; }

    SimBus bus;
};

// Parameter: the simulator build.
class TransportTest : public ::testing::TestWithParam<Driver>, public BusUser {
  protected:
    TransportTest() : BusUser(GetParam()) {}
};

// Parameter: the simulator build and a case of the table.
template <typename Case>
class TransportCaseTest : public ::testing::TestWithParam<std::tuple<Driver, Case>>, public BusUser {
  protected:
    TransportCaseTest() : BusUser(std::get<0>(this->GetParam())) {}
    const Case &TestCase() const { return std::get<1>(this->GetParam()); }
};

#define TRANSPORT_BOTH_DRIVERS ::testing::Values(zumf_test::Driver::Fallback, zumf_test::Driver::Native)
// The network port driver through `zumf serve`, where the build has both (else no case): the same
// behaviour from another process. Only for tests that do not read the transfer trace.
inline std::vector<Driver> NetworkDriver() {
    return zumf_test::NetworkAvailable() ? std::vector<Driver>{Driver::Network} : std::vector<Driver>{};
}
#define TRANSPORT_NETWORK_DRIVER ::testing::ValuesIn(transport_test::NetworkDriver())

inline DeviceSpec Device(uint8_t family, uint64_t serial, Bytes memory = {}, Bytes status = {}) {
    DeviceSpec d;
    d.rom = zumf_test::MakeRom(family, serial);
    d.memory = std::move(memory);
    d.status = std::move(status);
    return d;
}

}  // namespace transport_test
