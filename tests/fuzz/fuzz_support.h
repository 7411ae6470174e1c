// SPDX-License-Identifier: MIT
// Shared pieces of the fuzz targets: a scratch folder made once per process, file writing, hex
// text, RomCodes, and the result checks that turn a code a function does not define into a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace zumf_fuzz {

// A folder under /dev/shm (else $TMPDIR or /tmp), made at the first call and removed at exit.
const std::string &ScratchDir();

// Replaces the file's contents; aborts when it cannot be written (the harness itself is broken).
void WriteWholeFile(const std::string &path, const void *data, size_t size);
inline void WriteWholeFile(const std::string &path, const std::string &text) {
    WriteWholeFile(path, text.data(), text.size());
}

std::string HexText(const uint8_t *data, size_t size);

// 8-byte RomCode with the family, a 48-bit serial and its CRC8.
void MakeRom(uint8_t family, uint64_t serial, uint8_t rom[8]);
void RomToShorts(const uint8_t rom[8], int16_t out[8]);

// Aborts with the call's name when the code is none of the listed ones.
void ExpectCode(const char *call, int code, std::initializer_list<int> allowed);
// Aborts unless lo <= code <= hi or the code is one of the listed ones.
void ExpectCodeOrRange(const char *call, int code, int lo, int hi, std::initializer_list<int> allowed);
// Aborts with a message: a property the target checks does not hold.
[[noreturn]] void Fail(const char *what, long long value = 0);

}  // namespace zumf_fuzz
