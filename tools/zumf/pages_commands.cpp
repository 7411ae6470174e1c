// SPDX-License-Identifier: MIT
// `pages ROM`: packet and raw page reads, status pages, packet writes and EPROM programming on
// one device.
#include <iostream>
#include <iterator>
#include <memory>
#include <utility>

#include "common.h"
#include "commands.h"
#include "session.h"

namespace zumf_tool {

namespace {

// Longest packet the length field codes and readers accept.
constexpr size_t kMaxPacketLength = 508;
// Longest block QXProgramBlock takes.
constexpr size_t kMaxProgramBlock = 4095;
// Room for the longest packet read.
constexpr size_t kPacketBufferSize = 512;
// Carries out one action on one device: a packet, raw or status page read, a packet write, or
// EPROM programming. AddPagesCommand only binds the options and stores a closure in ctx.run. When
// that runs, RunPages has ParseAction turn the options into a PagesAction before a Session exists,
// so a usage mistake is reported without opening the port. The chosen helper then works through
// the session's handle and state, fills the result and throws Failure on error, which RunPages
// passes through session.Explain.
constexpr int16_t kInitialBitsPerPulse = 8;

// Filled by CLI11 while it parses, so it has to outlive the parse; AddPagesCommand holds it in a
// shared_ptr. The Option pointers tell whether an option was given at all, which an empty string
// cannot show.
struct PagesOptions {
    std::string rom;
    std::string packet, raw;
    std::vector<std::string> status, write, program;
    CLI::Option *packet_opt = nullptr, *raw_opt = nullptr, *status_opt = nullptr, *write_opt = nullptr,
                *program_opt = nullptr;
};

// 32767 is the largest int16_t, so the cast cannot change the number.
int16_t ParsePage(const std::string &text, const std::string &what) {
    return static_cast<int16_t>(ParseNumber(text, 0, 32767, what));
}

// DATA as hex digits, or "-" for raw bytes from standard input; more than limit bytes is refused
// without reading on (stdin may be endless).
std::vector<uint8_t> ReadData(const std::string &text, size_t limit, const std::string &what) {
    // Hex text is parsed in full and then measured, while stdin is cut off as it is read. Both end
    // at the same limit test below.
    std::vector<uint8_t> bytes;
    if (text != "-") {
        bytes = ParseHexBytes(text, what);
    } else {
        // Reads at most limit + 1 bytes: with a limit of 508 it stops at 509, enough to prove the
        // input too long. get() is used because >> would skip bytes that look like white space.
        char c;
        while (bytes.size() <= limit && std::cin.get(c)) bytes.push_back(static_cast<uint8_t>(c));
    }
    if (bytes.size() > limit)
        throw Failure::Usage(what + ": more than " + std::to_string(limit) + " bytes");
    return bytes;
}

// The heading and dump appear in text mode only; JSON gets the same bytes as one unbroken hex
// string.
void PrintBytes(Output &out, const std::string &heading, const uint8_t *data, size_t length) {
    out.result()["length"] = length;
    out.result()["data"] = Hex(data, length);
    out.Text(heading);
    for (const std::string &line : HexDump(data, length)) out.Text(line);
}

void ReadPacket(Session &session, Output &out, int16_t page) {
    uint8_t buffer[kPacketBufferSize] = {0};
    int16_t r = QXReadPacket(session.handle(), session.state(), page, buffer, static_cast<int16_t>(sizeof buffer));
    // Handled apart from other failures because here buffer[0] holds the number of the page that
    // replaces this one. It goes into the message and into redirected_to, so a script can repeat
    // the read there.
    if (r == ZUMF_TP_REDIRECTED) {
        Failure f = Failure::Result(r, ZUMF_LAYER_TRANSPORT, "QXReadPacket",
                                    "page " + std::to_string(page) + " redirected to page " + std::to_string(buffer[0]));
        f.extra["redirected_to"] = buffer[0];
        throw f;
    }
    // Past this test r is the packet length, and only that many bytes of the buffer are printed.
    if (r < 0) throw Failure::Result(r, ZUMF_LAYER_TRANSPORT, "QXReadPacket", "page " + std::to_string(page));
    out.result()["read"] = "packet";
    out.result()["page"] = page;
    PrintBytes(out, "page " + std::to_string(page) + ": packet of " + std::to_string(r) + " bytes", buffer,
               static_cast<size_t>(r));
}

// Serves both --raw and --status. The family record is read first because ReadRawPage needs it,
// and because it decides whether a redirection is reported.
void PrintRawPage(Session &session, Output &out, int16_t page, bool status) {
    const FamilyRecord family = ReadFamilyRecord(session);
    const RawPage read = ReadRawPage(session, family, page, status);
    std::string heading = (status ? "status page " : "page ") + std::to_string(page) + ": " +
                          std::to_string(read.bytes.size()) + " bytes";
    out.result()["read"] = status ? "status" : "raw";
    out.result()["page"] = page;
    out.result()["checked"] = read.read_twice ? "read twice and compared" : "device CRC";
    if (read.read_twice) heading += " (read twice and compared)";
    // EPROM data pages carry the replacement page (0 = none) after the page bytes.
    if (!status && IsEprom(family)) {
        // On EPROM data pages the key is present even without a redirection, as null. For status
        // pages and other memory types it is left out, so absent means "does not apply".
        out.result()["redirected_to"] = read.redirected_to ? Json(read.redirected_to) : Json(nullptr);
        if (read.redirected_to) heading += ", redirected to page " + std::to_string(read.redirected_to);
    }
    PrintBytes(out, heading, read.bytes.data(), read.bytes.size());
}

// Takes the data by value because QXWritePacket is given a writable pointer. The length reported
// is the one the call returns, not data.size().
void WritePacket(Session &session, Output &out, int16_t page, std::vector<uint8_t> data) {
    int16_t r = QXWritePacket(session.handle(), session.state(), page, data.data(), static_cast<int16_t>(data.size()));
    if (r < 0) throw Failure::Result(r, ZUMF_LAYER_TRANSPORT, "QXWritePacket", "page " + std::to_string(page));
    out.result()["written"] = "packet";
    out.result()["page"] = page;
    out.result()["length"] = r;
    out.Text("page " + std::to_string(page) + ": wrote a packet of " + std::to_string(r) + " bytes");
}

// Programs data memory with one block call and status memory with one call for each byte. The
// caller must have checked that address plus size stays within 32768, as the int16_t casts rely on
// it.
void Program(Session &session, Output &out, int16_t address, std::vector<uint8_t> data, bool status) {
    // Passed by address to the programming calls and kept across the status loop, so a value
    // changed for one byte is the starting point for the next. The final value is reported.
    int16_t bits_per_pulse = kInitialBitsPerPulse;
    const int32_t h = session.handle();
    if (status) {
        // Status memory is programmed byte by byte; QXProgramBlock serves data memory only.
        for (size_t i = 0; i < data.size(); ++i) {
            int16_t at = static_cast<int16_t>(address + i);
            int16_t r = QXProgramByte(h, session.state(), data[i], at, 1, &bits_per_pulse, 0);
            // Anything but 1 counts as failure, including 0, which a test for negative results
            // would let pass.
            if (r != 1) {
                Failure f = Failure::Result(r, ZUMF_LAYER_TRANSPORT, "QXProgramByte", "status address " + std::to_string(at));
                // Equals the number of bytes done before the failure: if the third byte fails, i
                // is 2. Those bytes stay programmed, so the caller can tell how far the write got.
                f.extra["programmed"] = i;
                throw f;
            }
        }
    } else {
        int16_t r = QXProgramBlock(h, session.state(), data.data(), static_cast<int16_t>(data.size()), address,
                                   &bits_per_pulse);
        if (r < 0) throw Failure::Result(r, ZUMF_LAYER_TRANSPORT, "QXProgramBlock", "address " + std::to_string(address));
    }
    out.result()["programmed"] = status ? "status" : "data";
    out.result()["address"] = address;
    out.result()["length"] = data.size();
    out.result()["bits_per_pulse"] = bits_per_pulse;
    out.Text("programmed " + std::to_string(data.size()) + (data.size() == 1 ? " byte of " : " bytes of ") +
             (status ? "status" : "data") +
             " memory at address " + std::to_string(address) + " (bits per pulse now " +
             std::to_string(bits_per_pulse) + ")");
}

// What the command line asks for, checked in full before a session is started.
struct PagesAction {
    enum Kind { kPacket, kRaw, kStatus, kWrite, kProgram } kind = kPacket;
    int16_t page = 0;  // or the address for kProgram
    // Used by kWrite and kProgram only, and moved out when the action runs.
    std::vector<uint8_t> data;
    // True only for --program together with --status; a status page read is kStatus instead.
    bool status_memory = false;
};

// Checks the combination of options first and their values after that, so a wrong mix is reported
// before stdin is read for DATA.
PagesAction ParseAction(const PagesOptions &opts) {
    const bool packet = opts.packet_opt->count() > 0, raw = opts.raw_opt->count() > 0;
    const bool status = opts.status_opt->count() > 0, write = opts.write_opt->count() > 0;
    const bool program = opts.program_opt->count() > 0;
    // --status is an action by itself but only a modifier beside --program. So --program --status
    // counts 1 and passes, --raw --status counts 2, and no option at all counts 0.
    const int actions = packet + raw + write + program + (status && !program);
    if (actions != 1)
        throw Failure::Usage("pages: give exactly one of --packet, --raw, --status, --write, --program");
    // CLI11 leaves an empty string for a --status without a value.
    const bool status_page = !opts.status.empty() && !opts.status[0].empty();
    if (status && !program && !status_page) throw Failure::Usage("--status: which status page?");
    if (status && program && status_page)
        throw Failure::Usage("--status with --program takes no page: the address says where");

    PagesAction action;
    if (packet) {
        action.kind = PagesAction::kPacket;
        action.page = ParsePage(opts.packet, "--packet");
    } else if (raw) {
        action.kind = PagesAction::kRaw;
        action.page = ParsePage(opts.raw, "--raw");
    } else if (write) {
        action.kind = PagesAction::kWrite;
        action.page = ParsePage(opts.write[0], "--write page");
        // An empty DATA is let through here, unlike for --program, and reaches QXWritePacket as a
        // length of 0.
        action.data = ReadData(opts.write[1], kMaxPacketLength, "--write data (one packet)");
    } else if (program) {
        action.kind = PagesAction::kProgram;
        action.page = static_cast<int16_t>(ParseNumber(opts.program[0], 0, 32767, "--program address"));
        action.data = ReadData(opts.program[1], kMaxProgramBlock, "--program data");
        action.status_memory = status;
        if (action.data.empty()) throw Failure::Usage("--program: no bytes to program");
        // Address 32767 with one byte sums to 32768 and passes; with two bytes it is refused. This
        // bound keeps each address computed in Program within int16_t.
        if (action.page + action.data.size() > 32768)
            throw Failure::Usage("--program: the bytes run past address 32767");
    } else {
        action.kind = PagesAction::kStatus;
        action.page = ParsePage(opts.status[0], "--status");
    }
    return action;
}

void RunAction(const Context &ctx, Output &out, const std::string &rom_text, PagesAction action) {
    RomCode rom = ParseRom(rom_text);
    Session session(ResolvePort(ctx.port));
    session.Select(rom);
    out.result()["rom"] = RomHex(rom);
    try {
        switch (action.kind) {
            case PagesAction::kPacket: ReadPacket(session, out, action.page); break;
            case PagesAction::kRaw: PrintRawPage(session, out, action.page, false); break;
            case PagesAction::kStatus: PrintRawPage(session, out, action.page, true); break;
            case PagesAction::kWrite: WritePacket(session, out, action.page, std::move(action.data)); break;
            case PagesAction::kProgram:
                Program(session, out, action.page, std::move(action.data), action.status_memory);
                break;
        }
        session.CheckSaved();
    } catch (const Failure &f) {
        throw session.Explain(f, rom, false);
    }
}

void RunPages(const Context &ctx, Output &out, const PagesOptions &opts) {
    ParseRom(opts.rom);  // a bad number is told before a bad action
    RunAction(ctx, out, opts.rom, ParseAction(opts));
}

}  // namespace

void RawPageCommand(const Context &ctx, Output &out, const std::string &rom, int page) {
    PagesAction action;
    action.kind = PagesAction::kRaw;
    action.page = static_cast<int16_t>(page);
    RunAction(ctx, out, rom, action);
}

void AddPagesCommand(CLI::App &app, Context &ctx) {
    auto opts = std::make_shared<PagesOptions>();
    CLI::App *pages = app.add_subcommand("pages", "Read and write the pages of one device");
    pages->add_option("ROM", opts->rom, "Registration number, 16 hex digits, family code first")->required();
    opts->packet_opt = pages->add_option("--packet", opts->packet, "Read the page packet starting on page P")->type_name("P");
    opts->raw_opt = pages->add_option("--raw", opts->raw, "Read data page P as raw bytes (device CRC checked where the device sends one, else read twice and compared)")->type_name("P");
    // Takes no value or one, as --status alone is meaningful beside --program. ParseAction decides
    // which form fits.
    opts->status_opt = pages->add_option("--status", opts->status,
                                         "Read status page S; with --program, program status memory")
                           ->expected(0, 1)->type_name("[S]");
    opts->write_opt = pages->add_option("--write", opts->write,
                                        "Write one packet on page P; DATA is hex digits, or - for raw bytes from stdin")
                          ->expected(2)
                          ->type_name("P DATA");
    opts->program_opt = pages->add_option("--program", opts->program,
                                          "Program EPROM bytes at ADDR; DATA is hex digits, or - for stdin")
                            ->expected(2)
                            ->type_name("ADDR DATA");
    // The callback only stores the work; nothing touches the port during parsing. Capturing opts
    // by value keeps the options alive after this function returns, while ctx is captured by
    // reference and must outlive the stored closure.
    pages->callback([&ctx, opts] { ctx.run = [&ctx, opts](Output &out) { RunPages(ctx, out, *opts); }; });
}

}  // namespace zumf_tool
