// SPDX-License-Identifier: MIT
// Test-side decoder of the file structure kept on device memory, written from the layout alone
// and sharing no code with the library. Given a device's memory (and status memory for EPROM
// devices), it decodes the root directory, every subdirectory and file chain and the page bitmap,
// checks every packet's page-seeded CRC16, that every chain ends, that no page belongs to two
// chains and that the bitmap marks exactly the pages in use, and reports what it found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_bus.h"

namespace zumf_test {

struct ImageFile {
    std::string name;          // the 4 stored name bytes, as stored
    int extension = 0;         // 0-126
    bool attribute = false;    // bit 7 of the stored extension byte (read-only)
    int start_page = 0;
    int entry_pages = 0;       // page count in the entry
    int directory_page = 0;    // page holding the entry
    int entry_offset = 0;      // offset of the entry in that page's packet data
    std::vector<int> pages;    // the chain as followed
    std::vector<uint8_t> contents;
};

struct ImageDirectory {
    std::string name;          // "ROOT" for the root
    int first_page = 0;
    bool attribute = false;    // hidden flag of its entry
    int entry_pages = 0;       // page count in its entry (0 expected)
    std::vector<int> pages;    // the directory's chain
    std::vector<ImageFile> files;
    std::vector<ImageDirectory> directories;
};

struct ImageReport {
    bool readable = false;        // the root's ControlRecord could be read
    ImageDirectory root;
    bool local_bitmap = false;    // bitmap kept in the root ControlRecord
    std::vector<int> bitmap_file_pages;
    std::vector<uint8_t> bitmap;  // as stored: bit set = page used
    std::vector<int> pages_in_use;  // pages a directory, file or bitmap chain claims, redirection targets included
    std::vector<std::string> problems;

    bool ok() const { return readable && problems.empty(); }
    bool PageMarked(int page) const;
    // Text of the whole tree and every problem, for test messages.
    std::string Describe() const;
};

// The texts of the two bitmap problems, for tests that tell leaked pages (marked used, claimed by
// nothing: space lost) from pages in use but marked free (a later allocation overwrites them).
extern const char kLeakedPageProblem[];    // "is marked used but belongs to nothing"
extern const char kUnmarkedPageProblem[];  // "is not marked used in the bitmap"

// memory: the whole data memory, page 0 first; pages: number of pages (last page + 1);
// memory_type: the family's memory type (MEM_*); status: EPROM status memory (may be empty).
ImageReport CheckImage(const std::vector<uint8_t> &memory, int pages, int memory_type,
                       const std::vector<uint8_t> &status = {});

// The same on what the simulator holds for a device.
ImageReport CheckDevice(const SimBus &bus, const Rom &rom, int pages, int memory_type);

// Entries of a directory by name (compared in upper case, padded with spaces to 4 bytes).
const ImageFile *FindFile(const ImageDirectory &directory, const std::string &name, int extension);
const ImageDirectory *FindDirectory(const ImageDirectory &directory, const std::string &name);

}  // namespace zumf_test
