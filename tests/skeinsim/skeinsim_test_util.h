// SPDX-License-Identifier: MIT
// Helpers for the simulator's unit tests: device records, a bus master working on the wire, and
// temporary folders. (These tests link the simulator core only, not the library.)
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus.h"
#include "bus_file.h"
#include "device_models.h"

namespace skeinsim_test {

using skeinsim::Bus;
using skeinsim::DeviceRecord;
using skeinsim::RomBytes;

// Builds registration numbers, device records and devices for the tests, and plays the master on a
// simulated bus. A test usually goes from Rom to Record to Make, adds the device to a Bus and then
// talks to it through a Master, which keeps a reference to that bus and must not outlive it. The
// ROM layer starts from a reset, so Match and each pass of SearchAll issue one first.
inline RomBytes Rom(uint8_t family, uint64_t serial) {
    RomBytes rom{};
    rom[0] = family;
    // The serial goes in low byte first and bits above 48 are dropped: 0x1234 fills bytes 1 to 6
    // with 34 12 00 00 00 00.
    for (int i = 0; i < 6; ++i) rom[1 + i] = static_cast<uint8_t>(serial >> (8 * i));
    rom[7] = skeinsim::RomCrc8(rom.data(), 7);
    return rom;
}

inline DeviceRecord Record(const RomBytes &rom, std::vector<uint8_t> memory = {}, bool alarm = false) {
    DeviceRecord record;
    record.rom = rom;
    record.alarm = alarm;
    // Must be read before the move below empties the vector.
    record.has_memory = !memory.empty();
    record.memory = std::move(memory);
    return record;
}

// Drops the error text; a test that expects a refusal calls CreateDevice itself.
inline std::unique_ptr<skeinsim::Device> Make(const DeviceRecord &record) {
    std::string error;
    return skeinsim::CreateDevice(record, &error);
}

// The master's side of the wire, bit by bit.
class Master {
  public:
    explicit Master(Bus &bus) : bus_(bus) {}
    bool Reset() { return bus_.Reset(); }
    uint8_t Byte(uint8_t b) { return bus_.Byte(b); }
    bool Bit(bool b) { return bus_.Slot(b); }
    // Sends the bytes; returns what was read back in their place.
    std::vector<uint8_t> Block(const std::vector<uint8_t> &bytes) {
        std::vector<uint8_t> read;
        for (uint8_t b : bytes) read.push_back(bus_.Byte(b));
        return read;
    }
    // Writing ones leaves the line to the devices, so a byte nobody drives reads as 0xFF.
    std::vector<uint8_t> Read(size_t n) { return Block(std::vector<uint8_t>(n, 0xFF)); }
    void Match(const RomBytes &rom) {
        Reset();
        Byte(0x55);
        for (uint8_t b : rom) Byte(b);
    }
    // Binary-tree search with the given command; returns every registration number found, in order.
    std::vector<RomBytes> SearchAll(uint8_t command, size_t limit = 64) {
        std::vector<RomBytes> found;
        // Position, 1 to 64, of the last fork where the previous pass took 0; 0 means no fork is
        // left.
        int last_discrepancy = 0;
        RomBytes rom{};
        for (;;) {
            if (!Reset()) return found;
            Byte(command);
            int last_zero = 0;
            for (int k = 1; k <= 64; ++k) {
                bool id = Bit(true), complement = Bit(true);
                // Two ones mean no device answered, so the unfinished number is dropped.
                if (id && complement) return found;
                bool direction;
                if (id != complement) {
                    direction = id;
                } else {
                    bool stored = (rom[(k - 1) / 8] >> ((k - 1) % 8)) & 1;
                    // Repeats the old path before the last fork, takes 1 at it and 0 at later
                    // ones. Families 0x01 and 0x11 fork at k = 5: pass one takes 0, pass two takes
                    // 1.
                    direction = k < last_discrepancy ? stored : k == last_discrepancy;
                    if (!direction) last_zero = k;
                }
                uint8_t mask = static_cast<uint8_t>(1u << ((k - 1) % 8));
                rom[(k - 1) / 8] = direction ? (rom[(k - 1) / 8] | mask) : (rom[(k - 1) / 8] & ~mask);
                Bit(direction);
            }
            found.push_back(rom);
            last_discrepancy = last_zero;
            if (last_discrepancy == 0 || found.size() > limit) return found;
        }
    }

  private:
    Bus &bus_;
};

inline std::string TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skeinsim-unit-XXXXXX").string();
    // mkdtemp writes the final name into its argument, hence the writable, terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

inline std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace skeinsim_test
