// SPDX-License-Identifier: MIT
// One-time-programmable EPROM devices (memory types 2, 3 and 4): a data memory and a separate status
// memory, both blank 0xFF, whose bits a programming pulse can only clear.
//
// Every device answers (TA = TA2:TA1, the two address bytes after the command):
//   0xF0 TA1 TA2            read memory: the data bytes from TA to the end of memory.
//   0xAA TA1 TA2            read status memory from status address TA.
//   0x0F TA1 TA2 D          program data byte TA with D; 0x55 does the same in status memory.
//                           The device answers a CRC, waits for the programming pulse (stored byte =
//                           old AND D), then sends the byte now stored and moves on to TA + 1: the
//                           next data byte may follow at once, without a new command.
// The memory types differ in their CRCs and in their page reads:
//   type 2 (SmallEpromDevice): CRC8 sent as it is. 0xF0 and 0xAA start with the CRC8 of command and
//     address; 0xAA ends with the CRC8 of the status bytes sent. 0xC3 TA1 TA2 reads pages: the CRC8
//     of command and address, then for every page the bytes up to the page's end and their CRC8.
//     The redirection byte of data page p is status byte p + 1.
//   types 3 and 4 (EpromExtDevice, EpromSwitchDevice): complemented CRC16, low byte first. 0xF0
//     ends with the CRC16 of command, address and every data byte. 0xA5 TA1 TA2 reads pages: for
//     every page its redirection byte and a CRC16 (over command, address and that byte on the first
//     page, over that byte alone on the later ones), the bytes up to the page's end and their CRC16.
//     0xAA sends each 8-byte status page up to its end with a CRC16 (the first one over command,
//     address and the bytes, later ones over the bytes alone). The redirection byte of data page p
//     is status byte 256 + p on type 3 and p + 1 on type 4.
//   Programming CRCs: on the first byte after the command, over command, address and data (seed 0);
//   on every following byte over the data byte alone, seeded with the byte's address (type 2: its
//   low byte).
// Reads stop at the end of their memory (the line is released: the master reads 1s); a read or a
// programming command addressing past the end gets no data and programs nothing.
//
// Fault setting: "faults": {"bits_per_pulse": k} (0-8) makes each pulse clear at most k of the bits
// asked for, lowest first.
// "faults": {"power_lost_after_pulses": k} lets only the first k programming pulses of a session
// clear bits; later pulses program nothing, as when the programming power fails part-way.
#pragma once

#include <vector>

#include "device.h"

namespace skeinsim {

// What sets the memory types apart.
struct EpromTraits {
    bool crc16 = false;              // complemented CRC16 (types 3, 4) instead of CRC8 (type 2)
    size_t redirection_offset = 1;   // status address of data page 0's redirection byte
};

class EpromDevice : public Device {
  public:
    static constexpr uint8_t kReadMemory = 0xF0;
    static constexpr uint8_t kReadPagesCrc8 = 0xC3;  // type 2
    static constexpr uint8_t kExtendedRead = 0xA5;   // types 3, 4
    static constexpr uint8_t kReadStatus = 0xAA;
    static constexpr uint8_t kProgramData = 0x0F;
    static constexpr uint8_t kProgramStatus = 0x55;
    static constexpr size_t kStatusPageLength = 8;
    static constexpr int kAllBits = 8;

  protected:
    EpromDevice(const DeviceRecord &record, const FamilyInfo &family, const EpromTraits &traits);

    void OnSelected() override;
    void OnByte(uint8_t byte) override;
    void OnSent() override;
    void OnProgramPulse() override;
    void OnFunctionEnd(int partial_bits) override;

  private:
    enum class Step { kCommand, kAddress, kData, kArmed, kReadBack, kStream, kDone };

    // How a read command streams: the memory it reads, where its CRCs fall.
    struct StreamPlan {
        bool status = false;           // status memory instead of data memory
        size_t chunk = 0;              // bytes between two CRCs (a chunk ends at a multiple of it)
        bool chunk_crc = false;        // a CRC follows every chunk
        bool redirection = false;      // every chunk starts with its page's redirection byte and CRC
    };

    void StartCommand(uint8_t command);
    void AddressDone();
    void ProgramByteReceived(uint8_t byte);
    void NextChunk();
    void TalkCrc16(uint16_t crc);
    std::vector<uint8_t> &Target() { return program_status_ ? status() : memory(); }
    uint8_t RedirectionByte(size_t page) const;

    EpromTraits traits_;
    int bits_per_pulse_ = kAllBits;
    int64_t pulses_left_ = -1;  // pulses that still program in this session; -1 = no limit

    Step step_ = Step::kCommand;
    uint8_t header_[3] = {0, 0, 0};  // command, TA1, TA2
    int address_bytes_ = 0;
    size_t address_ = 0;

    StreamPlan plan_;
    bool first_chunk_ = true;

    bool program_status_ = false;
    bool first_program_byte_ = true;
    uint8_t program_data_ = 0xFF;
};

// Memory type 2: 1K-bit and 512-bit EPROM.
class SmallEpromDevice final : public EpromDevice {
  public:
    SmallEpromDevice(const DeviceRecord &record, const FamilyInfo &family);
};

// Memory type 3: EPROM with status memory of several pages (redirection bytes from status address 256).
class EpromExtDevice final : public EpromDevice {
  public:
    static constexpr size_t kRedirectionOffset = 256;
    EpromExtDevice(const DeviceRecord &record, const FamilyInfo &family);
};

// Memory type 4: the EPROM of the dual addressable switch.
class EpromSwitchDevice final : public EpromDevice {
  public:
    EpromSwitchDevice(const DeviceRecord &record, const FamilyInfo &family);
};

}  // namespace skeinsim
