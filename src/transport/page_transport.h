// SPDX-License-Identifier: MIT
// Shared pieces of the page transport: page geometry and addressing, packet limits, the slot CRC
// accumulators and the session checks every transport entry starts with.
#pragma once

#include <cstdint>

#include "net/bus_helpers.h"
#include "net/crc.h"
#include "net/memory_traits.h"
#include "net/state_buffer.h"

namespace zumf::transport {

constexpr int kPageShift = 5;  // page p starts at byte address p << kPageShift

// Page packets: length field (1 byte, or 0xFF and a second byte), data, 2 CRC bytes.
constexpr int kMaxPacketLength = 508;
constexpr int kLongLengthMark = 0xFF;  // first length byte announcing a second one
constexpr int kLongLengthBase = 255;
constexpr int kPacketCrcSize = 2;

// Placeholder sent for every byte the device is to send back.
constexpr uint8_t kPlaceholder = 0xFF;
// Bytes the counter and SHA devices send after the page bytes, before their CRC.
constexpr int kPageExtraSize = 8;
// Header of a page of the types 3 and 4 in a read stream: redirection byte and its CRC16.
constexpr int kRedirectHeaderSize = 3;
// A redirection byte of 0xFF means the page is not redirected.
constexpr uint8_t kNotRedirected = 0xFF;

// The two address bytes of a data page.
inline uint8_t PageAddressLow(int page) { return static_cast<uint8_t>((page << kPageShift) & 0xFF); }
inline uint8_t PageAddressHigh(int page) { return static_cast<uint8_t>((page >> 3) & 0xFF); }

// The handle's port slot accumulators, stepped with the bus CRCs.
class SlotCrc {
  public:
    explicit SlotCrc(uint8_t *slot_bytes) : slot_{slot_bytes} {}

    void Seed8(uint8_t seed) const { slot_[slot::kCrc8Acc] = seed; }
    void Feed8(const uint8_t *bytes, int count) const {
        for (int i = 0; i < count; ++i) slot_[slot::kCrc8Acc] = Crc8Byte(slot_[slot::kCrc8Acc], bytes[i]);
    }
    uint8_t Value8() const { return slot_[slot::kCrc8Acc]; }

    void Seed16(uint16_t seed) const { slot_.set_crc16(seed); }
    void Feed16(uint8_t byte) const { slot_.set_crc16(Crc16Byte(slot_.crc16(), byte)); }
    void Feed16(const uint8_t *bytes, int count) const {
        for (int i = 0; i < count; ++i) Feed16(bytes[i]);
    }
    uint16_t Value16() const { return slot_.crc16(); }

    // A CRC16 from 0 over the bytes, which end with the device's 2 complemented CRC bytes, that
    // leaves the residue. The accumulator keeps the last run.
    bool Check16(const uint8_t *bytes, int count) const {
        Seed16(0);
        Feed16(bytes, count);
        return Value16() == kCrc16Residue;
    }
    // A CRC8 from 0 over the bytes, which end with the device's CRC8 byte, that leaves 0.
    bool Check8(const uint8_t *bytes, int count) const {
        Seed8(0);
        Feed8(bytes, count);
        return Value8() == 0;
    }

  private:
    PortSlot slot_;
};

// The network layer's admission codes as transport codes: -200 stays, a port that is not ready is
// the transport's -1.
int16_t TransportResultOfAdmission(int16_t net_result);

// Finds the port slot and checks the session and the port, the start of every transport entry.
// Returns 1 and sets *slot_bytes, or -200 (no slot, invalid session) or -1 (port not ready).
int16_t OpenTransport(int32_t handle, uint8_t *state, uint8_t **slot_bytes);

}  // namespace zumf::transport
