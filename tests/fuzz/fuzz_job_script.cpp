// SPDX-License-Identifier: MIT
// Fuzz target: `zumf job` scripts. The tool's own job command (parser and runner, in process) runs
// the script on one simulated device (a blank NVRAM or EPROM device, or one formatted with a
// file and a directory); host files named in the script are the small files of the scratch folder.
// Every outcome is the command's success or one of its reported failures; any other exception, a
// crash or a sanitizer report is a finding.
//
// Input: byte 0 picks the device (kDevices), the rest is the script.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "file_commands.h"
#include "fuzz_support.h"

namespace {

struct JobDevice {
    uint8_t family;
    size_t memory_size;
    size_t status_size;
    const char *prepare;  // a script run once at the start, whose bus file then starts every input
};

const JobDevice kDevices[] = {
    {0x0C, 8192, 0, nullptr},
    {0x06, 512, 0, nullptr},
    {0x0B, 2048, 320, nullptr},
    {0x06, 512, 0, "format\nmkdir DIR1\nput DIR1/A.1 a\nput B.2 b\n"},
    {0x0B, 2048, 320, "format\nmkdir D\nappend ADD b\nput D/F.1 a\n"},
};
constexpr size_t kDeviceCount = sizeof kDevices / sizeof kDevices[0];
constexpr uint64_t kSerial = 0x4A0B;

std::string g_dir;

void Setup() {
    g_dir = zumf_fuzz::ScratchDir();
    const std::string registry = g_dir + "/registry.reg";
    std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n";
    text += "\"TYPE1\"=\"" SKEINSIM_PATH "\"\n\"DefaultPortNum\"=\"0\"\n\"DefaultPortType\"=\"1\"\n";
    zumf_fuzz::WriteWholeFile(registry, text);
    setenv("ZUMF32_REGISTRY", registry.c_str(), 1);
    setenv("SKEINSIM_DIR", g_dir.c_str(), 1);
    // Host files a script can name, and no terminal to read from.
    zumf_fuzz::WriteWholeFile(g_dir + "/a", std::string("abc"));
    zumf_fuzz::WriteWholeFile(g_dir + "/b", std::string(100, 'b'));
    zumf_fuzz::WriteWholeFile(g_dir + "/e", std::string());
    if (!std::freopen("/dev/null", "r", stdin)) zumf_fuzz::Fail("no /dev/null for stdin");
}

std::string RomText(uint8_t family) {
    uint8_t rom[8];
    zumf_fuzz::MakeRom(family, kSerial, rom);
    return zumf_fuzz::HexText(rom, 8);
}

std::string BlankBus(const JobDevice &d) {
    std::string text = "{\"devices\": [{\"rom\": \"" + RomText(d.family) + "\", \"memory\": \"" +
                       std::string(2 * d.memory_size, 'F') + "\"";
    if (d.status_size) text += ", \"status\": \"" + std::string(2 * d.status_size, 'F') + "\"";
    return text + "}]}\n";
}

// In the scratch folder while a job runs (host files are named relative to it), and back after:
// libFuzzer opens its inputs by the names it was given.
class InScratch {
  public:
    InScratch() {
        if (!getcwd(previous_, sizeof previous_) || chdir(g_dir.c_str()) != 0) zumf_fuzz::Fail("cannot enter the scratch folder");
    }
    ~InScratch() {
        if (chdir(previous_) != 0) zumf_fuzz::Fail("cannot leave the scratch folder");
    }

  private:
    char previous_[4096];
};

// Runs `zumf job ROM script` in process; false when the command reported a failure.
bool RunJob(const JobDevice &device, const uint8_t *script, size_t size) {
    InScratch in_scratch;
    zumf_fuzz::WriteWholeFile(g_dir + "/script", script, size);
    using namespace zumf_tool;
    Context ctx;
    CLI::App app{"zumf"};
    app.add_option("--port", ctx.port);
    AddJobCommand(app, ctx);
    std::vector<std::string> args = {"zumf", "--port", "1:0", "job", RomText(device.family), "script"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    app.parse(static_cast<int>(argv.size()), argv.data());
    Output out(true);  // results collected, nothing printed
    try {
        if (ctx.run) ctx.run(out);
        return true;
    } catch (const Failure &failure) {
        if (failure.exit_code != kExitFailed && failure.exit_code != kExitUsage && failure.exit_code != kExitFile)
            zumf_fuzz::Fail("a failure with an exit code the tool does not define", failure.exit_code);
        if (std::string(failure.what()).empty()) zumf_fuzz::Fail("a failure without a message");
        return false;
    }
}

// The bus file each device starts from: blank, or as its preparing script left it.
std::vector<std::string> g_start_bus;

void PrepareDevices() {
    for (const JobDevice &d : kDevices) {
        zumf_fuzz::WriteWholeFile(g_dir + "/bus0.json", BlankBus(d));
        if (d.prepare) {
            const std::string script = d.prepare;
            if (!RunJob(d, reinterpret_cast<const uint8_t *>(script.data()), script.size()))
                zumf_fuzz::Fail("a device could not be prepared");
        }
        std::FILE *f = std::fopen((g_dir + "/bus0.json").c_str(), "rb");
        if (!f) zumf_fuzz::Fail("the prepared bus file cannot be read");
        std::string text;
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
        std::fclose(f);
        g_start_bus.push_back(text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (Setup(), PrepareDevices(), true);
    (void)ready;
    if (size == 0) return 0;
    const size_t index = data[0] % kDeviceCount;
    zumf_fuzz::WriteWholeFile(g_dir + "/bus0.json", g_start_bus[index]);
    RunJob(kDevices[index], data + 1, size - 1);
    return 0;
}
