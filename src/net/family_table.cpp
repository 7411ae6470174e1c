// SPDX-License-Identifier: MIT
#include "net/family_table.h"

namespace zumf {

namespace {

// Holds a fixed list that pairs family codes with specification rows, and looks rows up in it.
// FamilyRowFor drops the top bit of the code, scans the list from the front and returns a
// reference to the matching row, or to one shared zero row when no code matches. All of it is
// constant data with static storage, so a returned reference stays valid and lookups change
// nothing.
struct ListedFamily {
    uint8_t code;
    FamilyRow row;
};

// Columns: listed, last page, memory type, bitmap page, last status page, overdrive, page length,
// byte 7, text (part name, alternate part name, description). Texts stay within 49 characters.
constexpr ListedFamily kFamilies[] = {
    {0x01, {1, 0, 0, 0, 0, 1, 0, 0, "ZS3001A,ZS3201A,Unique serial number only"}},
    {0x02, {1, 0, 0, 0, 0, 0, 0, 0, "ZS3002,,Secure key device"}},
    {0x04, {1, 15, 1, 0, 0, 0, 32, 0, "ZS3004,ZS3204,4K-bit NVRAM with clock"}},
    {0x05, {1, 0, 0, 0, 0, 0, 0, 0, "ZS3005,ZS3205,Single addressable switch"}},
    {0x06, {1, 15, 1, 0, 0, 0, 32, 0, "ZS3006,ZS3206,4K-bit NVRAM"}},
    {0x08, {1, 3, 1, 0, 0, 0, 32, 0, "ZS3008,ZS3208,1K-bit NVRAM"}},
    {0x09, {1, 3, 2, 0, 0, 1, 32, 8, "ZS3009,ZS3209,1K-bit EPROM"}},
    {0x0A, {1, 63, 1, 1, 0, 1, 32, 0, "ZS3010,ZS3210,16K-bit NVRAM"}},
    {0x0B, {1, 63, 3, 8, 39, 1, 32, 8, "ZS3011,ZS3211,16K-bit EPROM"}},
    {0x0C, {1, 255, 1, 1, 0, 1, 32, 0, "ZS3012,ZS3212,64K-bit NVRAM"}},
    {0x0F, {1, 255, 3, 8, 63, 1, 32, 8, "ZS3015,ZS3215,64K-bit EPROM"}},
    {0x10, {1, 0, 0, 0, 0, 0, 0, 0, "ZS3016,ZS3216,Temperature sensor with alarm trips"}},
    {0x11, {1, 1, 2, 0, 0, 0, 32, 8, "ZS3017,ZS3217,512-bit EPROM"}},
    {0x12, {1, 3, 4, 0, 0, 0, 32, 8, "ZS3018,ZS3218,Dual addressable switch with EPROM"}},
    {0x13, {1, 15, 3, 8, 33, 0, 32, 8, "ZS3019,ZS3219,4K-bit EPROM"}},
    {0x14, {1, 0, 5, 0, 0, 0, 32, 0, "ZS3020,ZS3220,256-bit EEPROM, 64-bit OTP register"}},
    {0x15, {1, 0, 0, 0, 0, 1, 0, 0, "ZS3021,ZS3221,Lock processor"}},
    {0x16, {1, 0, 0, 0, 0, 0, 0, 0, "ZS3022,ZS3222,Cryptographic processor"}},
    {0x18, {1, 15, 10, 0, 0, 1, 32, 0, "ZS3024S,4K-bit SHA device"}},
    {0x1A, {1, 15, 6, 0, 0, 1, 32, 0, "ZS3026,ZS3226,4K-bit transaction device"}},
    {0x1C, {1, 3, 6, 0, 0, 1, 32, 0, "ZS3028,ZS3228,1K-bit NVRAM with counter input"}},
    {0x1D, {1, 15, 6, 0, 0, 1, 32, 0, "ZS3029,ZS3229,4K-bit NVRAM with counter input"}},
    {0x1F, {1, 0, 0, 0, 0, 0, 32, 0, "ZS3031,ZS3231,Bus network coupler"}},
    {0x20, {1, 2, 9, 0, 0, 1, 8, 0, "ZS3032,ZS3232,Quad A-D converter"}},
    {0x21, {1, 15, 8, 1, 0, 1, 32, 0, "ZS3033,ZS3233,Temperature recorder"}},
    {0x23, {1, 15, 7, 0, 0, 1, 32, 0, "ZS3035,ZS3235,4K-bit EEPROM"}},
    {0x24, {0, 0, 0, 0, 0, 0, 0, 0, "ZS3036,ZS3236,Time chip"}},
    {0x40, {1, 15, 1, 0, 0, 0, 32, 0, "ZS3064,ZS3264,Battery pack clock"}},
};

// Lives at namespace scope because FamilyRowFor returns a reference to it; a row built inside the
// function would be gone on return.
constexpr FamilyRow kAbsentRow = {0, 0, 0, 0, 0, 0, 0, 0, ""};

}  // namespace

// Finding a row does not mean the family is listed: 0x24 returns its own row, text included, with
// listed 0.
const FamilyRow &FamilyRowFor(uint8_t family) {
    // The mask makes 0x8A find the row of 0x0A. A row entered with a code of 0x80 or above could
    // therefore never match.
    const uint8_t row = static_cast<uint8_t>(family & 0x7F);
    for (const ListedFamily &f : kFamilies)
        if (f.code == row) return f.row;
    return kAbsentRow;
}

}  // namespace zumf
