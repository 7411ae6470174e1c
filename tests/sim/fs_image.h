// SPDX-License-Identifier: MIT
// Hand-built file-structure images for the listing and cache tests: directory pages, entries
// and file pages placed as page packets into a device's memory.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "transport_fixture.h"

namespace fs_image {

using transport_test::Bytes;

constexpr uint8_t kDirectory = 127;
constexpr uint8_t kFlag = 0x80;  // attribute bit of the extension byte

inline Bytes Entry(const char *name, uint8_t extension_byte, uint8_t start, uint8_t pages) {
    Bytes e(name, name + 4);
    e.push_back(extension_byte);
    e.push_back(start);
    e.push_back(pages);
    return e;
}

// Root ControlRecord with the bitmap in it (bytes 0-3 of the bitmap).
inline Bytes LocalRoot(Bytes bitmap) {
    bitmap.resize(4, 0);
    return {0xAA, 0x00, 0x80, bitmap[0], bitmap[1], bitmap[2], bitmap[3]};
}
// Root ControlRecord naming a bitmap file.
inline Bytes FileRoot(uint8_t bitmap_page, uint8_t bitmap_pages) {
    return {0xAA, 0x00, 0x00, 0x00, 0x00, bitmap_page, bitmap_pages};
}
inline Bytes SubControl(const char *parent, uint8_t parent_page) {
    const auto c = [parent](int i) { return static_cast<uint8_t>(parent[i]); };
    return {0xAA, 0x00, c(0), c(1), c(2), c(3), parent_page};
}

// Packet data of a directory page: an optional ControlRecord, entries, the continuation byte.
inline Bytes DirectoryPage(const Bytes &control, const std::vector<Bytes> &entries, uint8_t next) {
    Bytes d = control;
    for (const Bytes &e : entries)
        for (uint8_t b : e) d.push_back(b);
    d.push_back(next);
    return d;
}

// Device memory with page packets placed on it; other bytes hold a filler that is no packet.
struct Image {
    explicit Image(int pages) : memory(transport_test::Image(pages, 0x5A)) {}

    Image &Packet(int page, const Bytes &data) {
        transport_test::Place(&memory, page, transport_test::EncodePacket(page, data));
        return *this;
    }
    // A file page: up to 28 file bytes and the continuation byte.
    Image &FilePage(int page, const std::string &text, uint8_t next = 0) {
        Bytes d(text.begin(), text.end());
        d.push_back(next);
        return Packet(page, d);
    }
    Image &Raw(int page, int offset, const Bytes &bytes) {
        std::copy(bytes.begin(), bytes.end(), memory.begin() + page * transport_test::kPageSize + offset);
        return *this;
    }

    // Inverts one byte, to damage a packet.
    Image &Flip(int page, int offset) {
        uint8_t &b = memory[static_cast<size_t>(page * transport_test::kPageSize + offset)];
        b = static_cast<uint8_t>(~b);
        return *this;
    }

    Bytes memory;
};

}  // namespace fs_image
