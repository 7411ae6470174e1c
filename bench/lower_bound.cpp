// SPDX-License-Identifier: MIT
#include "lower_bound.h"

#include <algorithm>
#include <set>

namespace zumf_bench {

namespace {

// Works out the least wire traffic for searches, reads and writes, and decodes the file structure
// of a memory image. Each bound builds a WireCost from resets, bytes, slots and pulses, and Ns
// prices it; the write bounds compare a before and an after image byte by byte. The decoding side
// starts at PacketData, which ChainPages follows from page to page and DirectoryEntries and
// BitmapPages build on.
constexpr int kMaxPacketData = 29;
constexpr int kEntrySize = 7;
constexpr int kControlRecordSize = 7;
constexpr int kRootBitmapFlagByte = 2;
constexpr uint8_t kRootBitmapLocal = 0x80;
constexpr int kRootBitmapStartByte = 5;
constexpr int kSearchTriplets = 64 * 3;
constexpr int kCopyBytes = 4;        // copy command, TA1, TA2, E/S
constexpr int kProgramByteCost = 4;  // data byte, 2 CRC bytes, byte read back

// Packet data of page p, or empty when the page holds no file-structure packet.
Bytes PacketData(const Bytes &memory, int page) {
    const size_t at = static_cast<size_t>(page) * kPageSize;
    if (page < 0 || at + kPageSize > memory.size()) return {};
    const int length = memory[at];
    // The length byte alone decides: an erased page reads 0xFF, which is above 29, and so counts
    // as no packet.
    if (length < 1 || length > kMaxPacketData) return {};
    const auto from = memory.begin() + static_cast<long>(at) + 1;
    return Bytes(from, from + length);
}

// A reset, the selection and a command with its address.
WireCost Command() {
    WireCost c;
    c.resets_normal = 1;
    c.bytes_normal = wire::kSelectionBytes + wire::kCommandBytes;
    return c;
}

// resets and bytes at the given speed.
WireCost Wire(int64_t resets, int64_t bytes, bool overdrive) {
    WireCost c;
    (overdrive ? c.resets_overdrive : c.resets_normal) = resets;
    (overdrive ? c.bytes_overdrive : c.bytes_normal) = bytes;
    return c;
}

}  // namespace

// Counts are cast to unsigned, so a negative count would turn into a huge time; price only costs
// whose counts are zero or more.
uint64_t WireCost::Ns() const {
    return static_cast<uint64_t>(resets_normal) * wire::kResetNormalNs +
           static_cast<uint64_t>(resets_overdrive) * wire::kResetOverdriveNs +
           static_cast<uint64_t>(bytes_normal) * 8 * wire::kSlotNormalNs +
           static_cast<uint64_t>(bytes_overdrive) * 8 * wire::kSlotOverdriveNs +
           static_cast<uint64_t>(slots_normal) * wire::kSlotNormalNs + static_cast<uint64_t>(pulses) * wire::kPulseNs;
}

WireCost &WireCost::operator+=(const WireCost &o) {
    resets_normal += o.resets_normal;
    resets_overdrive += o.resets_overdrive;
    bytes_normal += o.bytes_normal;
    bytes_overdrive += o.bytes_overdrive;
    slots_normal += o.slots_normal;
    pulses += o.pulses;
    return *this;
}

WireCost SearchBound(int devices) {
    // One device costs 960 us for the reset, 560 us for the command and 192 slots of 70 us,
    // together 14,960 us.
    WireCost c;
    c.resets_normal = devices;
    c.bytes_normal = devices;
    c.slots_normal = static_cast<int64_t>(devices) * kSearchTriplets;
    return c;
}

WireCost ReadBound(int pages, bool overdrive, int page_bytes) {
    WireCost c;
    c.resets_normal = 1;
    const int64_t data = static_cast<int64_t>(pages) * page_bytes;
    // For one 32-byte page this gives 960 + 560 + 43 x 80 = 4,960 us, against 25,600 us at
    // standard speed.
    if (overdrive) {
        c.bytes_normal = 1;  // the overdrive match command; the RomCode follows at overdrive
        c.bytes_overdrive = (wire::kSelectionBytes - 1) + wire::kCommandBytes + data;
    } else {
        c.bytes_normal = wire::kSelectionBytes + wire::kCommandBytes + data;
    }
    return c;
}

WireCost FileReadBound(const std::vector<int> &pages, bool overdrive, int page_bytes) {
    if (pages.empty()) return {};
    WireCost c = ReadBound(1, overdrive, page_bytes);
    const WireCost again = Wire(1, wire::kSelectionBytes + wire::kCommandBytes, overdrive);
    for (size_t i = 1; i < pages.size(); ++i) {
        const int gap = pages[i] - pages[i - 1] - 1;
        const WireCost through = Wire(0, static_cast<int64_t>(gap) * page_bytes, overdrive);
        // A page before or equal to the previous one has a negative gap and takes a new command;
        // testing gap > 0 first keeps Ns from pricing a negative count. With 32-byte pages at
        // standard speed, one skipped page costs 17,920 us against 7,680 us, so the new command
        // wins.
        if (gap != 0) c += gap > 0 && through.Ns() <= again.Ns() ? through : again;
        c += Wire(0, page_bytes, overdrive);
    }
    return c;
}

WireCost StatusReadBound(int status_pages, int status_page_bytes) {
    WireCost c = Command();
    c.bytes_normal += static_cast<int64_t>(status_pages) * status_page_bytes;
    return c;
}

WireCost ScratchpadWriteBound(const Bytes &before, const Bytes &after, int *changed_pages, bool overdrive) {
    WireCost c;
    int changed = 0;
    // Whole pages only; bytes of a trailing partial page are not compared.
    const size_t pages = std::max(before.size(), after.size()) / kPageSize;
    for (size_t p = 0; p < pages; ++p) {
        int first = -1, last = -1;
        for (int i = 0; i < kPageSize; ++i) {
            const size_t at = p * kPageSize + static_cast<size_t>(i);
            // Bytes past the end of the shorter image count as 0xFF.
            const uint8_t b = at < before.size() ? before[at] : 0xFF;
            const uint8_t a = at < after.size() ? after[at] : 0xFF;
            if (a == b) continue;
            if (first < 0) first = i;
            // The range runs from the first to the last changed byte and includes unchanged ones
            // between. Changes at 3 and 10 write 8 bytes, so the page costs two resets and 20 + 13
            // bytes, 20,400 us at standard speed.
            last = i;
        }
        if (first < 0) continue;
        ++changed;
        // The scratchpad write (0x0F, TA1, TA2 and the changed bytes), then the copy with its own
        // selection (command and its three authorisation bytes).
        c += Wire(1, wire::kSelectionBytes + wire::kCommandBytes + (last - first + 1), overdrive);
        c += Wire(1, wire::kSelectionBytes + kCopyBytes, overdrive);
    }
    if (changed_pages) *changed_pages = changed;
    return c;
}

WireCost ProgramBound(const Bytes &before, const Bytes &after, int *changed_bytes) {
    // A new command costs a reset and 12 bytes; programming a byte through costs 4 bytes and a
    // pulse. A gap is bridged while that is cheaper than a new command.
    const uint64_t command_ns = Command().Ns();
    WireCost per_byte;
    per_byte.bytes_normal = kProgramByteCost;
    per_byte.pulses = 1;
    // 7,680 us for a command over 2,720 us per byte gives 2: a gap of 2 bytes is programmed
    // through, a gap of 3 starts a new command.
    const int64_t bridge = static_cast<int64_t>(command_ns / per_byte.Ns());

    WireCost c;
    int changed = 0;
    // No byte programmed yet, so the first change pays for a command.
    int64_t previous = -1;
    const size_t n = std::max(before.size(), after.size());
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = i < before.size() ? before[i] : 0xFF;
        const uint8_t a = i < after.size() ? after[i] : 0xFF;
        if (a == b) continue;
        ++changed;
        const int64_t at = static_cast<int64_t>(i);
        const int64_t gap = previous < 0 ? 0 : at - previous - 1;
        if (previous < 0 || gap > bridge) {
            c += Command();
        } else {
            // Each bridged byte costs as much as a changed one, but is not counted in
            // changed_bytes.
            c.bytes_normal += gap * kProgramByteCost;
            c.pulses += gap;
        }
        c += per_byte;
        previous = at;
    }
    if (changed_bytes) *changed_bytes = changed;
    return c;
}

std::vector<int> ChainPages(const Bytes &memory, int first) {
    std::vector<int> pages;
    std::set<int> seen;
    int page = first;
    // Inserting a page a second time fails, which ends a chain that loops back on itself.
    while (seen.insert(page).second) {
        const Bytes data = PacketData(memory, page);
        if (data.empty()) break;
        pages.push_back(page);
        page = data.back();
        // A link of 0 ends the chain. The test comes after the page was read, so a chain may still
        // start at page 0.
        if (page == 0) break;
    }
    return pages;
}

std::vector<StoredEntry> DirectoryEntries(const Bytes &memory, int first) {
    std::vector<StoredEntry> entries;
    for (int page : ChainPages(memory, first)) {
        const Bytes data = PacketData(memory, page);
        // The last data byte is the link, so a full packet of 29 bytes holds 28 / 7 = 4 records.
        const size_t records = (data.size() - 1) / kEntrySize;
        // Record 0 of the first page is the control record, not an entry.
        for (size_t r = page == first ? 1 : 0; r < records; ++r) {
            const uint8_t *e = data.data() + r * kEntrySize;
            StoredEntry entry;
            entry.name.assign(reinterpret_cast<const char *>(e), 4);
            entry.extension = e[4] & 0x7F;
            entry.start = e[5];
            entry.pages = e[6];
            entry.directory_page = page;
            entries.push_back(entry);
        }
    }
    return entries;
}

std::vector<int> BitmapPages(const Bytes &memory) {
    const Bytes root = PacketData(memory, 0);
    // The size test comes first, so the flag and start bytes can be read. A missing root packet
    // and a bitmap kept in the root both give an empty list.
    if (root.size() < kControlRecordSize || (root[kRootBitmapFlagByte] & kRootBitmapLocal)) return {};
    return ChainPages(memory, root[kRootBitmapStartByte]);
}

}  // namespace zumf_bench
