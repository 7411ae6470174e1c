// SPDX-License-Identifier: MIT
// Lower bounds of bus time from first principles: the resets, selection, command and data bytes
// (and programming pulses) that any implementation of the interface must put on the wire for the
// same result, priced with the bus's own timings. README.md derives each bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench_bus.h"

namespace zumf_bench {

// Timings of the Skein bus: a bit slot is 70 us at standard speed (a byte 560 us), a reset
// 960 us; at overdrive 10 us and 100 us; a programming pulse 480 us.
namespace wire {
constexpr uint64_t kResetNormalNs = 960000;
constexpr uint64_t kResetOverdriveNs = 100000;
constexpr uint64_t kSlotNormalNs = 70000;
constexpr uint64_t kSlotOverdriveNs = 10000;
constexpr uint64_t kPulseNs = 480000;
constexpr int kSelectionBytes = 9;  // Match ROM and the 8-byte RomCode
constexpr int kCommandBytes = 3;    // command byte and two address bytes
}  // namespace wire

// Counts of what crosses the wire, and their time.
struct WireCost {
    int64_t resets_normal = 0;
    int64_t resets_overdrive = 0;
    int64_t bytes_normal = 0;
    int64_t bytes_overdrive = 0;
    int64_t slots_normal = 0;  // single bit slots (the search triplets)
    int64_t pulses = 0;
    uint64_t Ns() const;
    WireCost &operator+=(const WireCost &o);
};

// Search of n devices: per device a reset, the search command and 64 triplets.
WireCost SearchBound(int devices);

// One read transaction: a reset, the selection, one command, then each needed page once
// (page_bytes per page as the device sends it). At overdrive the device starts at standard speed:
// the reset and the overdrive match byte go at standard speed, the rest at overdrive.
WireCost ReadBound(int pages, bool overdrive, int page_bytes = kPageSize);

// A file read: the pages in the order they must be read (the directory chain up to the entry,
// then the file's chain), each once. One reset, selection and command start the read; the device
// then streams page after page, so a page that follows the one before costs only its bytes. To
// reach a page that does not follow, an implementation either clocks the pages between through
// or starts a new command (reset, selection, command); the bound takes the cheaper. At overdrive
// the first command carries the one switch to overdrive (reset and overdrive match byte at
// standard speed, the RomCode and the rest at overdrive), and every later reset and byte goes
// at overdrive.
WireCost FileReadBound(const std::vector<int> &pages, bool overdrive, int page_bytes = kPageSize);

// One read of status memory: a reset, the selection, one command, status_pages pages of
// status_page_bytes each.
WireCost StatusReadBound(int status_pages, int status_page_bytes);

// Scratchpad writes of the bytes that differ between two memory images: per changed page, one
// write of the changed range (selection, 0x0F and address, the bytes) and one copy (selection,
// copy command and its three authorisation bytes).
// At overdrive (the bus already switched by the read that came first) every reset and byte goes
// at overdrive.
WireCost ScratchpadWriteBound(const Bytes &before, const Bytes &after, int *changed_pages, bool overdrive = false);

// EPROM programming of the bytes that differ: per run of addresses one selection and a 3-byte
// command; per byte its data byte, the device's 2 CRC bytes, the pulse and the byte read back.
// Runs closer than the price of a new command are programmed through (a byte programmed with its
// own value stays as it is).
WireCost ProgramBound(const Bytes &before, const Bytes &after, int *changed_bytes);

// The file structure as it lies in a memory image (packets of at most 29 bytes, the last data byte
// naming the next page of the chain).
struct StoredEntry {
    std::string name;
    int extension = 0;
    int start = 0;
    int pages = 0;
    int directory_page = 0;  // page of the directory chain that holds the entry
};
// Pages of a chain from first; stops at a page that holds no packet or at a repeated page.
std::vector<int> ChainPages(const Bytes &memory, int first);
// Entries of the directory whose chain starts at first.
std::vector<StoredEntry> DirectoryEntries(const Bytes &memory, int first);
// Pages of the bitmap file of a rewritable device (none when the bitmap lives in the root record).
std::vector<int> BitmapPages(const Bytes &memory);

}  // namespace zumf_bench
