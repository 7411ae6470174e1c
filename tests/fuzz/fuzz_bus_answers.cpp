// SPDX-License-Identifier: MIT
// Fuzz target: the library's packet read, extended page read, packet write (scratchpad read-back
// and copy completion), EPROM programming, search and alarm search against a bus whose every
// answer is arbitrary (the scripted driver). Input: five header bytes (family, flags, page, page
// high byte, capacity choice), then the driver's script.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_clock.h"
#include "fuzz_support.h"
#include "net/state_buffer.h"
#include "scripted_driver.h"
#include "zumf32.h"

namespace {

// Runs one library session per input and checks the results against the codes and lengths that are
// acceptable whatever the bus answers. LLVMFuzzerTestOneInput decodes the header, hands the script
// to the driver through g_set_answers, starts the session and selects a device by its RomCode.
// Packet and page reads then run for every input, while overdrive, writing, programming and
// searching depend on the flags. The helpers share g_state, whose slot 0 ReadPackets writes
// directly, so the buffer is cleared before the session starts.
constexpr int16_t kPortType = 3;
constexpr int16_t kPortNumber = 0;
constexpr size_t kHeaderSize = 5;
constexpr int kSearchSteps = 4;
constexpr size_t kPageBufferSize = 40;  // what the caller of QXExtendedReadPage provides

// Families of every memory type, a family without memory, an unlisted one and one with bit 7 set.
constexpr uint8_t kFamilies[] = {0x0C, 0x09, 0x0B, 0x12, 0x14, 0x1D, 0x23, 0x21,
                                 0x20, 0x18, 0x01, 0x24, 0x0A, 0x06, 0x7E, 0x8C};
// Chosen around the limits used below: 28, 29 and 30 lie around one page's packet of 29 bytes in
// WritePacket, and 512 exceeds the 508 bytes CheckPacketRead allows; 0 tries an empty request.
constexpr int16_t kCapacities[] = {508, 0, 1, 28, 29, 30, 255, 512};

// kNoSearch is inverted, so a zero flags byte still searches. kAlarmSearch has an effect only with
// kNoSearch clear, and kStatusMemory only with kProgram: 0x50 programs status memory.
enum Flags : uint8_t {
    kAutoOverdrive = 1, kWidePage = 2, kNoSearch = 4, kWrite = 8, kProgram = 16, kAlarmSearch = 32, kStatusMemory = 64
};
// Bits per programming pulse asked for: the three widths and one that counts as 2.
constexpr int16_t kPulseWidths[] = {8, 4, 2, 3};

ScriptedSetAnswersFn g_set_answers;
uint8_t g_state[ZUMF_STATE_BUFFER_SIZE];

void Setup() {
    const std::string &dir = zumf_fuzz::ScratchDir();
    const std::string registry = dir + "/registry.reg";
    std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n";
    text += "\"TYPE" + std::to_string(kPortType) + "\"=\"" FUZZ_SCRIPTED_DRIVER_PATH "\"\n";
    zumf_fuzz::WriteWholeFile(registry, text);
    setenv("ZUMF32_REGISTRY", registry.c_str(), 1);
    // The same path as the registry's, so this is the instance the library loads.
    void *driver = dlopen(FUZZ_SCRIPTED_DRIVER_PATH, RTLD_NOW);
    if (!driver) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::abort();
    }
    g_set_answers = reinterpret_cast<ScriptedSetAnswersFn>(dlsym(driver, kScriptedSetAnswersName));
    if (!g_set_answers) zumf_fuzz::Fail("scripted driver without its script entry");
}

int MemoryType(int32_t handle) {
    uint8_t record[ZUMF_FAMILY_SPEC_SIZE] = {};
    const int16_t r = QXGetFamilySpec(handle, g_state, record);
    zumf_fuzz::ExpectCode("QXGetFamilySpec", r, {ZUMF_OK, ZUMF_NONE, ZUMF_NET_NOT_AVAILABLE});
    if (r != ZUMF_OK) return -1;
    // Low byte first: 0x04, 0x01 gives 0x0104, or 260. The result is 0 to 65535, so it cannot be
    // taken for the -1 above.
    return record[ZUMF_FAMILY_SPEC_MEMORY_TYPE] | (record[ZUMF_FAMILY_SPEC_MEMORY_TYPE + 1] << 8);
}

void CheckPacketRead(const char *call, int16_t r, int16_t capacity) {
    const int16_t longest = capacity < 508 ? capacity : 508;
    zumf_fuzz::ExpectCodeOrRange(call, r, 0, longest,
                                 {ZUMF_SESSION_INVALID, ZUMF_TP_PORT_NOT_READY, ZUMF_TP_NOT_SERVED, ZUMF_TP_FAILED,
                                  ZUMF_TP_DEVICE_CRC, ZUMF_TP_REDIRECTED, ZUMF_TP_BUFFER_TOO_SMALL,
                                  // an EPROM status read's failure, passed on
                                  ZUMF_TP_BLOCK_TOO_LONG, ZUMF_TP_NOT_SUPPORTED, ZUMF_NO_DRIVER});
}

void ReadPackets(int32_t handle, int16_t page, int16_t capacity) {
    // Exactly capacity bytes, so a write past it is caught by the sanitizer.
    std::vector<uint8_t> buffer(capacity > 0 ? static_cast<size_t>(capacity) : 1);
    CheckPacketRead("QXReadPacket", QXReadPacket(handle, g_state, page, buffer.data(), capacity), capacity);

    // A continued read of the next page, as the file reader asks for it: the first port of a fresh
    // state buffer has slot 0.
    uint8_t *slot = g_state + zumf::state::kSlots;
    slot[zumf::slot::kContinueRead] = 1;
    // Only the low byte is recorded, so page 0x0123 is stored as 0x23.
    slot[zumf::slot::kLastReadPage] = static_cast<uint8_t>(page);
    const int16_t next = static_cast<int16_t>(page + 1);
    CheckPacketRead("QXReadPacket (continued)", QXReadPacket(handle, g_state, next, buffer.data(), capacity),
                    capacity);
    // Left set, the flag would make later reads on this port look like continuations too.
    slot[zumf::slot::kContinueRead] = 0;
}

void ReadPages(int32_t handle, int16_t page, int memory_type) {
    const std::initializer_list<int> failures = {ZUMF_SESSION_INVALID, ZUMF_TP_PORT_NOT_READY, ZUMF_TP_NOT_SERVED,
                                                 ZUMF_TP_FAILED,       ZUMF_TP_DEVICE_CRC,     ZUMF_NET_NO_DEVICE,
                                                 ZUMF_TP_BLOCK_TOO_LONG, ZUMF_TP_NOT_SUPPORTED, ZUMF_NO_DRIVER};
    for (int16_t status = 0; status <= 1; ++status) {
        std::vector<uint8_t> buffer(kPageBufferSize);
        const int16_t r = QXExtendedReadPage(handle, g_state, page, buffer.data(), status);
        zumf_fuzz::ExpectCodeOrRange("QXExtendedReadPage", r, 1, 40, failures);
        if (r <= 0) continue;
        // r is positive from here on, so for a memory type that no branch names, expecting 0 turns
        // a successful read into a failure.
        int expected = 0;
        if (status) {
            // A range test, so it relies on the MEM_ constants between these two being types with
            // 8 status bytes; the data branch below names its types one by one.
            expected = (memory_type >= MEM_EPROM && memory_type <= MEM_EPROM_SWITCH) ? 8 : 0;
        } else if (memory_type == MEM_EPROM || memory_type == MEM_EPROM_EXT || memory_type == MEM_EPROM_SWITCH ||
                   memory_type == MEM_TEMP_LOGGER) {
            expected = 32;
        } else if (memory_type == MEM_NVRAM_COUNTER || memory_type == MEM_SHA) {
            expected = 40;
        } else if (memory_type == MEM_ADC) {
            expected = 8;
        }
        if (r != expected) zumf_fuzz::Fail("QXExtendedReadPage length for the memory type", r);
    }
}

void Search(int32_t handle, bool alarm) {
    const std::initializer_list<int> codes = {ZUMF_OK, ZUMF_NONE, ZUMF_NET_PORT_NOT_READY, ZUMF_SESSION_INVALID,
                                              ZUMF_NO_DRIVER};
    zumf_fuzz::ExpectCode(alarm ? "QXFirstAlarm" : "QXFirst", alarm ? QXFirstAlarm(handle, g_state) : QXFirst(handle, g_state),
                          codes);
    // Results are not used to stop early, so the library is also asked for the next device after a
    // search has ended or failed.
    for (int i = 0; i < kSearchSteps; ++i)
        zumf_fuzz::ExpectCode(alarm ? "QXNextAlarm" : "QXNext",
                              alarm ? QXNextAlarm(handle, g_state) : QXNext(handle, g_state), codes);
}

// Failures a write or a programming step passes on from the transport.
#define WRITE_FAILURES ZUMF_SESSION_INVALID, ZUMF_TP_PORT_NOT_READY, ZUMF_TP_NOT_SUPPORTED, ZUMF_TP_FAILED, \
                       ZUMF_TP_PAST_END, ZUMF_TP_DEVICE_CRC, ZUMF_TP_BLOCK_TOO_LONG, ZUMF_TP_NOT_SERVED,     \
                       ZUMF_TP_REDIRECTED, ZUMF_TP_BIT_CLEARED, ZUMF_NET_NO_DEVICE, ZUMF_NET_NO_PROGRAM_JOB,  \
                       ZUMF_NO_DRIVER

// A packet write of capacity bytes (at most one page's packet) through the scratchpad.
void WritePacket(int32_t handle, int16_t page, int16_t capacity) {
    const int16_t length = capacity < 29 ? capacity : 29;
    std::vector<uint8_t> data(length > 0 ? static_cast<size_t>(length) : 1, 0x5A);
    zumf_fuzz::ExpectCode("QXWritePacket", QXWritePacket(handle, g_state, page, data.data(), length),
                          {length, WRITE_FAILURES});
}

// One page value drives several arguments. Page 6 asks for width kPulseWidths[2] = 2, is passed as
// both the third and fourth argument, and gives (6 >> 2) & 1 = 1 as the last. The mask keeps the
// index within 0 to 3 even for a negative page.
void Program(int32_t handle, int16_t page, int16_t capacity, uint8_t flags) {
    int16_t width = kPulseWidths[page & 3];
    const int16_t status = (flags & kStatusMemory) ? 1 : 0;
    const int16_t r = QXProgramByte(handle, g_state, static_cast<int16_t>(page & 0xFF), page, status, &width,
                                    static_cast<int16_t>((page >> 2) & 1));
    zumf_fuzz::ExpectCode("QXProgramByte", r, {ZUMF_OK, WRITE_FAILURES});
    // The call takes width by address and may change it: a request of 3 must come back as 8, 4 or
    // 2 on success. QXProgramBlock below then starts from whatever value was left.
    if (r == ZUMF_OK && width != 8 && width != 4 && width != 2) zumf_fuzz::Fail("QXProgramByte reported a pulse width", width);
    const int16_t length = capacity < 64 ? capacity : 64;
    std::vector<uint8_t> data(length > 0 ? static_cast<size_t>(length) : 1, 0xA5);
    zumf_fuzz::ExpectCode("QXProgramBlock", QXProgramBlock(handle, g_state, data.data(), length, page, &width),
                          {length, WRITE_FAILURES});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (Setup(), true);
    (void)ready;
    // Header bytes a short input lacks stay 0: three bytes set family, flags and page, while the
    // capacity becomes kCapacities[0] = 508 and the script is empty.
    uint8_t header[kHeaderSize] = {};
    std::memcpy(header, data, size < kHeaderSize ? size : kHeaderSize);
    const uint8_t *script = size > kHeaderSize ? data + kHeaderSize : data;
    const size_t script_size = size > kHeaderSize ? size - kHeaderSize : 0;

    const uint8_t family = kFamilies[header[0] % sizeof kFamilies];
    const uint8_t flags = header[1];
    // With kWidePage, header bytes 0x34, 0x12 give page 0x1234, and a high byte of 0x80 or more
    // gives a negative page. Without it the page is 0 to 255.
    const int16_t page = (flags & kWidePage) ? static_cast<int16_t>(header[2] | (header[3] << 8)) : header[2];
    const int16_t capacity = kCapacities[header[4] % (sizeof kCapacities / sizeof kCapacities[0])];

    std::memset(g_state, 0, sizeof g_state);
    zumf_fuzz::AdvanceClock();
    // Set before the session starts, so that no call of this input is answered from the previous
    // input's script.
    g_set_answers(script, script_size);
    const int32_t handle = QXExtendedStartSession(kPortNumber, kPortType, nullptr);
    if (handle <= 0) zumf_fuzz::Fail("the scripted driver's session did not start", handle);

    uint8_t rom[8];
    int16_t rom_shorts[8];
    zumf_fuzz::MakeRom(family, 0x0000A5C3F00Dull, rom);
    zumf_fuzz::RomToShorts(rom, rom_shorts);
    zumf_fuzz::ExpectCode("QXRom", QXRom(handle, g_state, rom_shorts), {ZUMF_OK});
    // ReadPackets sets fields in slot 0 directly; if the port had another slot, its continued read
    // would go untested without anyone noticing.
    if (std::memcmp(g_state + zumf::state::kSlots + zumf::slot::kRomCode, rom, 8) != 0)
        zumf_fuzz::Fail("the port's RomCode is not in slot 0");
    const int memory_type = MemoryType(handle);
    if (flags & kAutoOverdrive)
        zumf_fuzz::ExpectCode("QXAutoOverDrive", QXAutoOverDrive(handle, g_state, 1),
                              {ZUMF_OK, ZUMF_NET_PORT_NOT_READY});

    ReadPackets(handle, page, capacity);
    ReadPages(handle, page, memory_type);
    if (flags & kWrite) WritePacket(handle, page, capacity);
    if (flags & kProgram) Program(handle, page, capacity, flags);
    if (!(flags & kNoSearch)) Search(handle, (flags & kAlarmSearch) != 0);

    // No path returns between the start and end of the session, so the port is given back before
    // the next input opens it.
    zumf_fuzz::ExpectCode("QXEndSession", QXEndSession(handle), {1});
    return 0;
}
