// SPDX-License-Identifier: MIT
// Shared pieces of the zumf tool: failures and exit codes, text/JSON output, argument parsing
// helpers, and the registration functions of the command groups.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "zumf32.h"

namespace zumf_tool {

using Json = nlohmann::ordered_json;  // keeps keys in the order the commands write them
using RomCode = std::array<uint8_t, ZUMF_ROM_SIZE>;

// Exit codes; the --help footer lists them.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a library call or the requested operation failed
constexpr int kExitUsage = 2;   // bad command line or argument
constexpr int kExitFile = 3;    // a bus or registry file is malformed, unreadable or cannot be written

// Ends the running command. Failures of library calls carry the result code and its layer.
struct Failure : std::runtime_error {
    Failure(int exit_code, const std::string &message) : std::runtime_error(message), exit_code(exit_code) {}

    static Failure Usage(const std::string &message) { return Failure(kExitUsage, message); }
    static Failure File(const std::string &message) { return Failure(kExitFile, message); }
    // "CALL: NAME: text" for a result code of the given layer; context (if any) is put in front.
    static Failure Result(int code, ZumfLayer layer, const std::string &call, const std::string &context = "");
    // The same failure (exit code, result code, layer, JSON keys) told in other words.
    Failure Reworded(const std::string &message) const {
        Failure f(exit_code, message);
        f.has_code = has_code;
        f.code = code;
        f.layer = layer;
        f.extra = extra;
        return f;
    }

    int exit_code;
    bool has_code = false;
    int code = 0;
    ZumfLayer layer = ZUMF_LAYER_NET;
    Json extra = Json::object();  // further keys of the JSON error object
};

const char *LayerName(ZumfLayer layer);

// The first failed write to stdout leaves its errno here (0: none yet), for the report at exit.
extern int g_stdout_error;
// Call after writing to std::cout.
void NoteStdoutState();

// Collects a command's results. Text lines go to stdout at once unless --json is on; the JSON
// object is printed once at the end.
class Output {
  public:
    explicit Output(bool json) : json_(json) {}
    bool json() const { return json_; }
    Json &result() { return result_; }
    // The command prints its own lines as it goes (JSON Lines with --json): Finish prints nothing,
    // and a failure's JSON object is one line.
    void SetStreamed() { streamed_ = true; }
    void Text(const std::string &line) const;
    // Prints the result object (with --json).
    void Finish() const;
    // The JSON document Finish prints, without the line end.
    std::string JsonText() const;
    // The document Finish prints, and the one Report prints for a failure.
    Json Document() const;
    Json FailureDocument(const Failure &failure) const;
    // Prints the failure: text to stderr, and with --json the error object (merged with the
    // partial results) to stdout.
    void Report(const Failure &failure, bool to_stderr = true) const;

  private:
    bool json_;
    bool streamed_ = false;
    Json result_ = Json::object();
};

// Global options and the command chosen on the command line (run after parsing).
struct Context {
    std::string port;  // "TYPE:NUM", empty = the registry default
    bool json = false;
    bool no_overdrive = false;
    double wait_seconds = 10;  // --wait: how long a busy port is waited for
    std::function<void(Output &)> run;
};

// ---- Parsing and formatting helpers ------------------------------------------------------------
std::string Hex(const uint8_t *data, size_t length);
inline std::string Hex(const std::vector<uint8_t> &bytes) { return Hex(bytes.data(), bytes.size()); }
// Hex digits, optionally separated by spaces, colons or commas; usage failure otherwise.
std::vector<uint8_t> ParseHexBytes(const std::string &text, const std::string &what);
// A number in decimal or 0x-hex within [min, max]; usage failure otherwise.
long ParseNumber(const std::string &text, long min, long max, const std::string &what);
// A family code as two hex digits, 01-FF.
uint8_t ParseFamily(const std::string &text);
// A registration number as 16 hex digits, family code first. With require_valid the CRC8 must
// check and the family code must not be 0 (QXRom cannot select family 0).
RomCode ParseRom(const std::string &text, bool require_valid = true);
std::string RomHex(const RomCode &rom);
// CRC8 over the first 7 bytes, computed by the library.
uint8_t RomCrc(const RomCode &rom);
bool RomValid(const RomCode &rom);
// Offset, hex bytes and printable characters, 16 bytes a line.
std::vector<std::string> HexDump(const uint8_t *data, size_t length);
const char *MemoryTypeName(int type);

// The comma-separated text of a family record: part name, alternate part name, description.
struct FamilyText {
    std::string part, alternate, description;
};
FamilyText SplitFamilyText(const std::string &text);

// ---- Command groups ------------------------------------------------------------------------------
void AddSearchCommands(CLI::App &app, Context &ctx);  // version, search, info
void AddPagesCommand(CLI::App &app, Context &ctx);
void AddConfigCommand(CLI::App &app, Context &ctx);
void AddSimCommands(CLI::App &app, Context &ctx);
void AddServeCommand(CLI::App &app, Context &ctx);  // serve/serve_command.cpp
void AddMountCommand(CLI::App &app, Context &ctx);  // where libfuse 3 is found
void AddWatchCommand(CLI::App &app, Context &ctx);

}  // namespace zumf_tool
