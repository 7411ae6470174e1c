// SPDX-License-Identifier: MIT
#include "image_checker.h"

#include <cctype>
#include <sstream>

namespace zumf_test {

// Decodes the file structure in a device's memory image and reports every inconsistency it meets
// as text. Run walks the directories from page 0, claiming each page for the chain that uses it,
// then decodes the bitmap and compares it with the claims. Problems are collected and seldom end
// the walk, so a damaged image still gives a partial report. The lookup and description functions
// at the end work on the finished report.
const char kLeakedPageProblem[] = "is marked used but belongs to nothing";
const char kUnmarkedPageProblem[] = "is not marked used in the bitmap";

namespace {

constexpr int kPage = 32;
// A page of 32 bytes holds one length byte, up to 29 data bytes and two CRC bytes.
constexpr int kMaxData = 29;  // the file structure's packets never leave their page
// One less than the packet data, as its last byte names the next page.
constexpr int kPayload = 28;
// Four name bytes, one for extension and attribute, one start page and one page count. A
// ControlRecord has the same size.
constexpr int kEntry = 7;
constexpr int kMaxDepth = 10;
constexpr int kDirectoryExtension = 127;
constexpr int kAddFileExtension = 100;
constexpr uint8_t kBlank = 0xFF;

// Memory types (the public header's MEM_* values).
constexpr int kNvram = 1, kEprom = 2, kEpromExt = 3, kEpromSwitch = 4, kEepromOtp = 5, kCounter = 6,
              kEeprom = 7, kLogger = 8, kSha = 10;
// Status byte where the bitmap of an EPROM device with status pages starts (status page 8).
constexpr int kExtBitmapStatus = 64;
// One status byte per page from here on, holding the complement of the page that replaces it.
constexpr int kExtRedirectStatus = 256;

// These types can redirect pages, keep their bitmap in status memory and can't clear a bitmap bit
// again.
bool IsEprom(int type) { return type == kEprom || type == kEpromExt || type == kEpromSwitch; }
bool IsRewritable(int type) {
    return type == kNvram || type == kEepromOtp || type == kCounter || type == kEeprom || type == kLogger ||
           type == kSha;
}

// Bitwise CRC16, lowest bit first, with the reflected polynomial 0xA001.
uint16_t Crc16Step(uint16_t crc, uint8_t byte) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    return crc;
}

// Pads or cuts to the four characters of a stored name, so "ab" becomes "AB  " and compares equal
// to it whatever the case.
std::string Upper(std::string s) {
    s.resize(4, ' ');
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Keeps control bytes and non-ASCII out of the messages: byte 0x07 is written as \x07.
std::string Printable(const std::string &name) {
    std::string out;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
    }
    return out;
}

// Checks one image and is used once, as problems and page claims pile up in its fields. It copies
// the memory but only refers to the status bytes, which must outlive it.
class Decoder {
  public:
    // A page count of zero or less gives empty tables here, so that Run can refuse it with a
    // message.
    Decoder(const std::vector<uint8_t> &memory, int pages, int memory_type, const std::vector<uint8_t> &status)
        : pages_{pages}, last_{pages - 1}, type_{memory_type}, status_{status}, owner_(static_cast<size_t>(pages > 0 ? pages : 0)),
          owner_chain_(static_cast<size_t>(pages > 0 ? pages : 0)) {
        memory_ = memory;
        const size_t size = static_cast<size_t>(pages > 0 ? pages : 0) * kPage;
        if (memory_.size() < size) {
            if (!memory.empty()) Problem("memory holds " + std::to_string(memory.size()) + " bytes, less than the pages");
            // Pads with blanks so that Byte stays in range for each page. A blank page has length
            // byte 255, which Packet rejects.
            memory_.resize(size, kBlank);
        }
    }

    ImageReport Run() {
        // Page numbers are single bytes in the structure, hence the limit of 256 pages.
        if (pages_ < 1 || pages_ > 256 || !(IsRewritable(type_) || IsEprom(type_))) {
            Problem("not a file-structure device (pages " + std::to_string(pages_) + ", memory type " +
                    std::to_string(type_) + ")");
            return report_;
        }
        report_.root.name = "ROOT";
        report_.root.first_page = 0;
        std::vector<uint8_t> control;
        report_.readable = DecodeDirectory(&report_.root, "/", 0, "", 0, &control);
        // The control bytes are filled only when the root directory could be read, and
        // DecodeBitmap indexes them without a check.
        if (report_.readable) DecodeBitmap(control);
        CompareBitmap();
        return report_;
    }

  private:
    // Holds the page number as the chain names it, before redirection, and the packet data with
    // its continuation byte. The data is never empty, so callers may drop its last byte.
    struct ChainPage {
        int page;
        std::vector<uint8_t> data;
    };

    void Problem(const std::string &text) { report_.problems.push_back(text); }

    uint8_t Byte(int page, int offset) const { return memory_[static_cast<size_t>(page) * kPage + offset]; }

    // Status bytes beyond those supplied count as blank, which means no redirection and, as the
    // bitmap is stored inverted, no page in use.
    uint8_t StatusByte(size_t index) const { return index < status_.size() ? status_[index] : kBlank; }

    // The page a read of `page` lands on: EPROM pages may be redirected through status memory.
    int Resolve(int page, const std::string &what) {
        if (!IsEprom(type_)) return page;
        int current = page;
        // The step limit ends a ring of redirections, which Claim can't notice because one chain
        // may claim a page repeatedly.
        for (int steps = 0; steps <= pages_; ++steps) {
            // For page 5 this is status byte 261 on the extended type and byte 6 on the other two.
            const size_t at = type_ == kEpromExt ? static_cast<size_t>(kExtRedirectStatus + current)
                                                 : static_cast<size_t>(current + 1);
            const uint8_t redirection = StatusByte(at);
            if (redirection == kBlank) return current;
            // The target is stored complemented: 0xFC leads to page 3.
            current = static_cast<uint8_t>(~redirection);
            if (current > last_) {
                Problem(what + ": page " + std::to_string(page) + " redirected above the last page");
                return -1;
            }
            // The replacement page is occupied too, so it is claimed for the same chain.
            if (!Claim(current, what)) return -1;
        }
        Problem(what + ": redirections of page " + std::to_string(page) + " loop");
        return -1;
    }

    // Marks a page as belonging to the chain being walked.
    bool Claim(int page, const std::string &what) {
        // The page must already be known to be in range, which the callers check first.
        std::string &owner = owner_[static_cast<size_t>(page)];
        int &owner_chain = owner_chain_[static_cast<size_t>(page)];
        // Compares chain numbers and not names, since two entries with the same name would
        // otherwise pass as one owner.
        if (!owner.empty() && owner_chain == chain_) return true;
        if (!owner.empty()) {
            Problem("page " + std::to_string(page) + " belongs to " + owner + " and to " + what);
            return false;
        }
        owner = what;
        owner_chain = chain_;
        return true;
    }

    // The packet data of a page, checked: length at most 29, CRC16 seeded with the page read.
    bool Packet(int page, std::vector<uint8_t> *data, const std::string &what) {
        const int physical = Resolve(page, what);
        if (physical < 0) return false;
        const int length = Byte(physical, 0);
        // This limit also keeps the CRC loop within the page: 1 + 29 + 2 = 32 bytes.
        if (length > kMaxData) {
            Problem(what + ": page " + std::to_string(page) + " packet length " + std::to_string(length) +
                    " above 29");
            return false;
        }
        // The seed is the page actually read, so a packet copied unchanged to another page fails
        // the check.
        uint16_t crc = static_cast<uint16_t>(physical);
        for (int i = 0; i < length + 3; ++i) crc = Crc16Step(crc, Byte(physical, i));
        // The CRC is stored inverted, so running on over the length, the data and the two CRC
        // bytes of an intact packet ends at this constant.
        if (crc != 0xB001) {
            Problem(what + ": page " + std::to_string(page) + " packet CRC wrong");
            return false;
        }
        // Leaves out the length and CRC bytes but keeps the continuation byte for ReadChain.
        data->assign(memory_.begin() + physical * kPage + 1, memory_.begin() + physical * kPage + 1 + length);
        return true;
    }

    // Follows a packet chain; true when it ends properly (continuation 0).
    bool ReadChain(int start, const std::string &what, std::vector<ChainPage> *out) {
        std::vector<bool> seen(static_cast<size_t>(pages_));
        // A new number for each chain makes Claim treat pages of earlier chains as foreign.
        ++chain_;
        int page = start;
        for (;;) {
            if (page > last_) {
                Problem(what + ": chain names page " + std::to_string(page) + " above the last page");
                return false;
            }
            // Claim accepts a page again within its own chain, so loops have to be caught here.
            if (seen[static_cast<size_t>(page)]) {
                Problem(what + ": chain loops back to page " + std::to_string(page));
                return false;
            }
            seen[static_cast<size_t>(page)] = true;
            if (!Claim(page, what)) return false;
            std::vector<uint8_t> data;
            if (!Packet(page, &data, what)) return false;
            if (data.empty()) {
                Problem(what + ": page " + std::to_string(page) + " has an empty packet");
                return false;
            }
            // Pages read before a failure stay in the output, so the caller can still decode that
            // part.
            out->push_back({page, data});
            const int next = data.back();
            // Page 0 is the root directory and never a continuation, which frees 0 to mark the
            // end.
            if (next == 0) return true;
            page = next;
        }
    }

    bool DecodeDirectory(ImageDirectory *dir, const std::string &path, int depth, const std::string &parent_name,
                         int parent_page, std::vector<uint8_t> *root_control) {
        std::vector<ChainPage> chain;
        // The result is ignored on purpose: entries in the pages before a break are still decoded,
        // and the break itself is already reported.
        ReadChain(dir->first_page, "directory " + path, &chain);
        if (chain.empty()) return false;
        for (size_t i = 0; i < chain.size(); ++i) {
            const ChainPage &cp = chain[i];
            const std::vector<uint8_t> &data = cp.data;
            const int length = static_cast<int>(data.size());
            dir->pages.push_back(cp.page);
            int offset = 0;
            if (i == 0) {
                if (length < kEntry || data[0] != 0xAA || data[1] != 0x00) {
                    Problem("directory " + path + ": first page does not start with a ControlRecord AA 00");
                    return false;
                }
                // Only the call for the root passes this pointer. Its ControlRecord describes the
                // bitmap, while that of a subdirectory names the parent.
                if (root_control) {
                    root_control->assign(data.begin(), data.begin() + kEntry);
                } else {
                    const std::string stored(data.begin() + 2, data.begin() + 6);
                    if (stored != parent_name)
                        Problem("directory " + path + ": ControlRecord names parent " + Printable(stored) +
                                ", expected " + Printable(parent_name));
                    if (data[6] != parent_page)
                        Problem("directory " + path + ": ControlRecord names parent page " +
                                std::to_string(data[6]) + ", expected " + std::to_string(parent_page));
                }
                offset = kEntry;
            }
            // A first page with its ControlRecord and one entry has 7 + 7 + 1 = 15 bytes, and 14
            // divides by 7.
            if ((length - 1) % kEntry != 0)
                Problem("directory " + path + ": page " + std::to_string(cp.page) + " packet length " +
                        std::to_string(length) + " is not whole entries and a continuation byte");
            // Only whole entries are decoded. A full packet of 29 bytes has slots at 0, 7, 14 and
            // 21, the first being the ControlRecord on the first page.
            for (; offset + kEntry <= length - 1; offset += kEntry)
                DecodeEntry(dir, path, depth, cp.page, offset, data.data() + offset);
        }
        return true;
    }

    void DecodeEntry(ImageDirectory *dir, const std::string &path, int depth, int page, int offset,
                     const uint8_t *e) {
        const std::string name(e, e + 4);
        // The low seven bits are the extension and the top bit is the attribute, so 0xFF is a
        // directory with its attribute set.
        const int extension = e[4] & 0x7F;
        const bool attribute = (e[4] & 0x80) != 0;
        const int start = e[5];
        const int count = e[6];
        const std::string child_path = path + Printable(name) + (extension == kDirectoryExtension ? "/" : "." + std::to_string(extension));

        if (extension == kDirectoryExtension) {
            ImageDirectory sub;
            sub.name = name;
            sub.first_page = start;
            sub.attribute = attribute;
            sub.entry_pages = count;
            if (count != 0) Problem("directory " + child_path + ": entry page count " + std::to_string(count) + ", not 0");
            // Bounds the recursion, which a damaged image could otherwise drive very deep.
            if (depth + 1 > kMaxDepth) {
                Problem("directory " + child_path + ": deeper than 10 levels");
            } else if (start == 0 || start > last_) {
                Problem("directory " + child_path + ": start page " + std::to_string(start) + " not usable");
            } else {
                // Hands down this directory's name and first page, which the ControlRecord of the
                // child must repeat.
                DecodeDirectory(&sub, child_path, depth + 1, depth == 0 ? "ROOT" : dir->name, dir->first_page, nullptr);
            }
            // Added even when it could not be read, so the report still shows the entry.
            dir->directories.push_back(sub);
            return;
        }

        ImageFile file;
        file.name = name;
        file.extension = extension;
        file.attribute = attribute;
        file.start_page = start;
        file.entry_pages = count;
        file.directory_page = page;
        file.entry_offset = offset;
        const std::string what = "file " + child_path;
        if (start == 0) {
            Problem(what + ": start page 0");
        } else if (extension == kAddFileExtension && count == 0) {
            // Such a file has raw pages without length or CRC, which ReadChain would reject.
            DecodeOpenAddFile(&file, what);
        } else {
            std::vector<ChainPage> chain;
            const bool ended = ReadChain(start, what, &chain);
            for (const ChainPage &cp : chain) {
                file.pages.push_back(cp.page);
                // Drops the continuation byte, leaving only file data.
                file.contents.insert(file.contents.end(), cp.data.begin(), cp.data.end() - 1);
            }
            // A broken chain is already reported, and comparing its partial length would only add
            // follow-on messages.
            if (ended) {
                const int n = static_cast<int>(file.contents.size());
                // An empty file still takes one page. Otherwise the division rounds up: 28 bytes
                // need one page, 29 need two.
                const int expected = n == 0 ? 1 : (n + kPayload - 1) / kPayload;
                if (static_cast<int>(chain.size()) != count)
                    Problem(what + ": entry says " + std::to_string(count) + " pages, chain has " +
                            std::to_string(chain.size()));
                if (static_cast<int>(chain.size()) != expected)
                    Problem(what + ": " + std::to_string(n) + " bytes in " + std::to_string(chain.size()) +
                            " pages");
                if ((extension == 101 || extension == 102) && chain.size() != 1)
                    Problem(what + ": single-page file spans " + std::to_string(chain.size()) + " pages");
            }
        }
        dir->files.push_back(file);
    }

    // An add file still open for appending: raw pages, data in bytes 1-28, next page in byte 29.
    void DecodeOpenAddFile(ImageFile *file, const std::string &what) {
        std::vector<bool> seen(static_cast<size_t>(pages_));
        ++chain_;
        int page = file->start_page;
        for (;;) {
            if (page > last_) {
                Problem(what + ": chain names page " + std::to_string(page) + " above the last page");
                return;
            }
            if (seen[static_cast<size_t>(page)]) {
                Problem(what + ": chain loops back to page " + std::to_string(page));
                return;
            }
            seen[static_cast<size_t>(page)] = true;
            if (!Claim(page, what)) return;
            const int physical = Resolve(page, what);
            if (physical < 0) return;
            // Lists the page the chain names, while the bytes below come from the page it resolves
            // to.
            file->pages.push_back(page);
            for (int i = 1; i <= kPayload; ++i) file->contents.push_back(Byte(physical, i));
            const int next = Byte(physical, kPayload + 1);
            // A blank link marks the last page, and blank bytes at the tail are then taken as
            // unwritten. A link of 0 leads to the root directory's page, which Claim reports.
            if (next == kBlank) break;
            page = next;
        }
        while (!file->contents.empty() && file->contents.back() == kBlank) file->contents.pop_back();
    }

    void DecodeBitmap(const std::vector<uint8_t> &control) {
        const int bytes = (pages_ + 7) / 8;
        // Bit 7 of byte 2 says that the bitmap sits in the record itself, in bytes 3 to 6.
        if (control[2] & 0x80) {
            report_.local_bitmap = true;
            if (control[2] != 0x80) Problem("root ControlRecord byte 2 has bits besides bit 7");
            if (last_ > 32) Problem("bitmap said to be in the root record on a device with last page above 32");
            report_.bitmap.assign(control.begin() + 3, control.begin() + 7);
            return;
        }
        if (IsRewritable(type_)) {
            if (control[3] != 0 || control[4] != 0) Problem("root ControlRecord bytes 3-4 not 0");
            // Without that bit, bytes 5 and 6 give the start page and page count of a separate
            // bitmap file.
            const int start = control[5];
            const int count = control[6];
            if (start == 0 || start > last_) {
                Problem("bitmap file start page " + std::to_string(start) + " not usable");
                return;
            }
            std::vector<ChainPage> chain;
            // Reading the chain also claims its pages, so the bitmap file's own pages must be
            // marked in the bitmap.
            ReadChain(start, "bitmap file", &chain);
            for (const ChainPage &cp : chain) {
                report_.bitmap_file_pages.push_back(cp.page);
                report_.bitmap.insert(report_.bitmap.end(), cp.data.begin(), cp.data.end() - 1);
            }
            const int b = pages_ / 8;
            // One page holds 28 bitmap bytes, enough for 224 pages. With 256 pages b is 32: the
            // first packet has 29 bytes and the second 4 + 1 = 5, which is b - 27. With 64 pages
            // there is one packet of 9 bytes.
            const bool two = last_ > 224;
            if (static_cast<int>(chain.size()) != (two ? 2 : 1))
                Problem("bitmap file has " + std::to_string(chain.size()) + " pages, expected " + (two ? "2" : "1"));
            else if (!two && chain[0].data.size() != static_cast<size_t>(b + 1))
                Problem("bitmap file packet length " + std::to_string(chain[0].data.size()) + ", expected " +
                        std::to_string(b + 1));
            else if (two && (chain[0].data.size() != kMaxData || chain[1].data.size() != static_cast<size_t>(b - 27)))
                Problem("bitmap file packet lengths " + std::to_string(chain[0].data.size()) + " and " +
                        std::to_string(chain[1].data.size()) + ", expected 29 and " + std::to_string(b - 27));
            if (count != static_cast<int>(chain.size()))
                Problem("root ControlRecord says the bitmap file has " + std::to_string(count) + " pages");
            return;
        }
        // EPROM devices: the bitmap in status memory, stored inverted.
        report_.bitmap.assign(static_cast<size_t>(bytes), 0);
        if (type_ == kEpromExt) {
            for (int i = 0; i < bytes; ++i)
                report_.bitmap[static_cast<size_t>(i)] = static_cast<uint8_t>(~StatusByte(static_cast<size_t>(kExtBitmapStatus + i)));
        } else {
            // These types keep four page bits in the upper half of status byte 0: 0xEF inverts to
            // 0x10 and gives 1, so only page 0 is marked.
            report_.bitmap[0] = static_cast<uint8_t>((~StatusByte(0) >> 4) & 0x0F);
        }
    }

    void CompareBitmap() {
        // Without a readable root the bitmap is empty and most claims are missing, so a comparison
        // would mean nothing.
        if (!report_.readable) return;
        for (int page = 0; page <= last_; ++page) {
            const bool used = !owner_[static_cast<size_t>(page)].empty();
            const bool marked = report_.PageMarked(page);
            // Filled in ascending page order, whichever chain claimed the page.
            if (used) report_.pages_in_use.push_back(page);
            if (used && !marked)
                Problem("page " + std::to_string(page) + " (" + owner_[static_cast<size_t>(page)] +
                        ") " + kUnmarkedPageProblem);
            // EPROM bits cannot be cleared again, so a page given up stays marked there.
            if (!used && marked && !IsEprom(type_))
                Problem("page " + std::to_string(page) + " " + kLeakedPageProblem);
        }
    }

    int pages_;
    int last_;
    int type_;
    std::vector<uint8_t> memory_;
    const std::vector<uint8_t> &status_;
    std::vector<std::string> owner_;              // per page: the chain it belongs to, "" = none
    std::vector<int> owner_chain_;                // per page: number of that chain
    int chain_ = 0;                               // number of the chain being walked
    ImageReport report_;
};

// Prints the page count from the entry beside the chain really followed, so a mismatch shows on
// one line. Each level is indented two more spaces.
void DescribeDirectory(const ImageDirectory &dir, const std::string &indent, std::ostringstream &out) {
    out << indent << Printable(dir.name) << "/ first page " << dir.first_page << (dir.attribute ? " hidden" : "")
        << " pages";
    for (int p : dir.pages) out << ' ' << p;
    out << '\n';
    for (const ImageFile &f : dir.files) {
        out << indent << "  " << Printable(f.name) << '.' << f.extension << (f.attribute ? " read-only" : "")
            << " start " << f.start_page << " entry pages " << f.entry_pages << " chain";
        for (int p : f.pages) out << ' ' << p;
        out << " bytes " << f.contents.size() << '\n';
    }
    for (const ImageDirectory &d : dir.directories) DescribeDirectory(d, indent + "  ", out);
}

}  // namespace

// Lowest bit first: page 10 is bit 2 of byte 1. A page beyond the end of the bitmap counts as
// unmarked.
bool ImageReport::PageMarked(int page) const {
    const size_t byte = static_cast<size_t>(page / 8);
    return byte < bitmap.size() && ((bitmap[byte] >> (page % 8)) & 1);
}

std::string ImageReport::Describe() const {
    std::ostringstream out;
    // The tree is left out when the root is unreadable, but the bitmap line and the problems are
    // still printed.
    if (readable) DescribeDirectory(root, "", out);
    out << "bitmap " << (local_bitmap ? "(root record)" : "") << ':';
    for (uint8_t b : bitmap) {
        char hex[4];
        snprintf(hex, sizeof hex, " %02X", b);
        out << hex;
    }
    out << '\n';
    for (const std::string &p : problems) out << "problem: " << p << '\n';
    return out.str();
}

ImageReport CheckImage(const std::vector<uint8_t> &memory, int pages, int memory_type,
                       const std::vector<uint8_t> &status) {
    return Decoder(memory, pages, memory_type, status).Run();
}

// Takes memory and status of the same device from the simulated bus, so the image checked is what
// that device holds at the time of the call.
ImageReport CheckDevice(const SimBus &bus, const Rom &rom, int pages, int memory_type) {
    return CheckImage(bus.Memory(rom), pages, memory_type, bus.Status(rom));
}

// Looks in this directory only, not below it, and returns the first match or null. The pointer
// refers into the report, which must stay alive and unchanged while it is used.
const ImageFile *FindFile(const ImageDirectory &directory, const std::string &name, int extension) {
    const std::string wanted = Upper(name);
    for (const ImageFile &f : directory.files)
        if (Upper(f.name) == wanted && f.extension == extension) return &f;
    return nullptr;
}

// Goes down one level, so a longer path takes one call per name. The lifetime rule of FindFile
// applies here too.
const ImageDirectory *FindDirectory(const ImageDirectory &directory, const std::string &name) {
    const std::string wanted = Upper(name);
    for (const ImageDirectory &d : directory.directories)
        if (Upper(d.name) == wanted) return &d;
    return nullptr;
}

}  // namespace zumf_test
