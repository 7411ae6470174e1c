// SPDX-License-Identifier: MIT
#include "fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace zumf_fuzz {

namespace {

// Gives the fuzz targets their scratch folder, input files, RomCodes and result checks; a check
// that fails ends in abort, so the fuzzer sees a crash. g_scratch stays empty until ScratchDir
// makes the folder and registers its removal. Abort skips exit handlers, so a failed check leaves
// the folder and its files behind.
std::string g_scratch;

void RemoveScratch() {
    // The error_code overload reports file system errors through ec instead of throwing inside an
    // exit handler.
    std::error_code ec;
    if (!g_scratch.empty()) std::filesystem::remove_all(g_scratch, ec);
}

std::string MakeScratch() {
    std::string base = "/tmp";
    if (const char *tmp = std::getenv("TMPDIR"); tmp && *tmp) base = tmp;
    struct stat st;
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    std::string pattern = base + "/zumf-fuzz-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, zero-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    return buf.data();
}

bool Listed(int code, std::initializer_list<int> allowed) {
    for (int a : allowed)
        if (a == code) return true;
    return false;
}

}  // namespace

const std::string &ScratchDir() {
    if (g_scratch.empty()) {
        g_scratch = MakeScratch();
        std::atexit(RemoveScratch);
    }
    return g_scratch;
}

void WriteWholeFile(const std::string &path, const void *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    // fclose is checked too, because buffered bytes may fail to reach the file only then.
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

std::string HexText(const uint8_t *data, size_t size) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s(2 * size, '0');
    for (size_t i = 0; i < size; ++i) {
        s[2 * i] = kDigits[data[i] >> 4];
        s[2 * i + 1] = kDigits[data[i] & 15];
    }
    return s;
}

void MakeRom(uint8_t family, uint64_t serial, uint8_t rom[8]) {
    rom[0] = family;
    // Lowest byte first: serial 0xF022 puts 0x22 in rom[1] and 0xF0 in rom[2].
    for (int i = 0; i < 6; ++i) rom[1 + i] = static_cast<uint8_t>(serial >> (8 * i));
    uint8_t crc = 0;
    for (int i = 0; i < 7; ++i) {
        crc ^= rom[i];
        // Works from the low bit up: a crc of 0x01 shifts to 0 and becomes 0x8C, while 0x02 just
        // becomes 0x01.
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
    }
    rom[7] = crc;
}

void RomToShorts(const uint8_t rom[8], int16_t out[8]) {
    for (int i = 0; i < 8; ++i) out[i] = rom[i];
}

void ExpectCode(const char *call, int code, std::initializer_list<int> allowed) {
    if (Listed(code, allowed)) return;
    std::fprintf(stderr, "%s returned %d, which it does not define\n", call, code);
    std::abort();
}

void ExpectCodeOrRange(const char *call, int code, int lo, int hi, std::initializer_list<int> allowed) {
    if (code >= lo && code <= hi) return;
    ExpectCode(call, code, allowed);
}

void Fail(const char *what, long long value) {
    std::fprintf(stderr, "fuzz check failed: %s (%lld)\n", what, value);
    std::abort();
}

}  // namespace zumf_fuzz
