// SPDX-License-Identifier: MIT
// The Windows parts of the test support: child processes through CreateProcessA, and the .reg
// files of the tests imported into the registry with regedit.
#ifdef _WIN32

#include <windows.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim_bus.h"
#include "win32/registry_import.h"

namespace zumf_test {

namespace {

constexpr char kRegistryHeader[] = "Windows Registry Editor Version 5.00";
constexpr char kRegistryVariable[] = "ZUMF32_REGISTRY";
// Tests start their own program again by this name, as on Linux.
constexpr char kRunningProgram[] = "/proc/self/exe";
// Everything the library reads lives below this key; each import starts from an empty tree, as a
// new registry file does on POSIX.
constexpr char kOwnTreeRemoval[] = "[-HKEY_LOCAL_MACHINE\\Software\\Quentrel]";

// One argument of a command line as the C runtime splits it again: quoted, with backslashes
// doubled before a quote.
std::string QuoteArgument(const std::string &arg) {
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') out.append(backslashes * 2 + 1, '\\');
        else out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

HANDLE InheritableFile(const std::string &path, bool write) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// This process's environment with the given NAME=value entries added or replaced, as a block.
std::string EnvironmentBlock(const std::vector<std::string> &extra) {
    std::map<std::string, std::string> by_name;  // upper-cased name -> NAME=value
    auto add = [&by_name](const std::string &entry) {
        const size_t eq = entry.find('=', 1);  // "=C:" style entries start with '='
        std::string name = entry.substr(0, eq);
        for (char &c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        by_name[name] = entry;
    };
    if (char *strings = GetEnvironmentStringsA()) {
        for (const char *p = strings; *p; p += std::strlen(p) + 1) add(p);
        FreeEnvironmentStringsA(strings);
    }
    for (const std::string &entry : extra) add(entry);
    std::string block;
    for (const auto &kv : by_name) block += kv.second + '\0';
    return block + '\0';
}

// Runs a command line with the given standard streams and environment; the exit code, or -1
// when the program cannot be started.
int RunAndWait(const std::string &command_line, HANDLE in, HANDLE out, HANDLE err, const std::string *environment) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    std::vector<char> line(command_line.begin(), command_line.end());
    line.push_back('\0');
    void *env = environment ? const_cast<char *>(environment->data()) : nullptr;
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, env, nullptr, &startup, &process)) return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = static_cast<DWORD>(-1);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

std::string WithoutCarriageReturns(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

}  // namespace

void ImportRegistryFile(const std::string &path) {
    std::string text = ReadFile(path);
    std::string body;
    const size_t line_end = text.find('\n');
    std::string first = text.substr(0, line_end);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    // A file that the POSIX build would not read adds no keys here either.
    if (first == kRegistryHeader && line_end != std::string::npos) body = text.substr(line_end + 1);
    const std::string dir = MakeTempDir("zumf-reg-");
    const std::string import_path = dir + "\\import.reg";
    WriteFile(import_path, std::string(kRegistryHeader) + "\n\n" + kOwnTreeRemoval + "\n\n" + body + "\n");
    RunAndWait("regedit.exe /s " + QuoteArgument(import_path), nullptr, nullptr, nullptr, nullptr);
    RemoveTree(dir);
}

ProcessResult RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &stdin_text) {
    ProcessResult result;
    // The child reads the real registry: the file a POSIX child would read is imported first.
    const std::string registry_prefix = std::string(kRegistryVariable) + "=";
    for (const std::string &entry : env)
        if (entry.compare(0, registry_prefix.size(), registry_prefix) == 0)
            ImportRegistryFile(entry.substr(registry_prefix.size()));

    const std::string dir = MakeTempDir("zumf-run-");
    const std::string in_path = dir + "\\in", out_path = dir + "\\out", err_path = dir + "\\err";
    WriteFile(in_path, stdin_text);
    HANDLE in = InheritableFile(in_path, false);
    HANDLE out = InheritableFile(out_path, true);
    HANDLE err = InheritableFile(err_path, true);
    std::string command_line;
    for (size_t i = 0; i < argv.size(); ++i) {
        std::string arg = argv[i];
        if (i == 0 && arg == kRunningProgram) {
            char self[MAX_PATH];
            if (GetModuleFileNameA(nullptr, self, sizeof self)) arg = self;
        }
        command_line += (command_line.empty() ? "" : " ") + QuoteArgument(arg);
    }
    const std::string environment = EnvironmentBlock(env);
    result.status = RunAndWait(command_line, in, out, err, &environment);
    if (result.status == -1) result.status = 127;  // as a POSIX child whose exec failed
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    // The child's text-mode streams end lines with CR LF; the tests compare POSIX lines.
    result.out = WithoutCarriageReturns(ReadFile(out_path));
    result.err = WithoutCarriageReturns(ReadFile(err_path));
    RemoveTree(dir);
    return result;
}

}  // namespace zumf_test

#endif  // _WIN32
