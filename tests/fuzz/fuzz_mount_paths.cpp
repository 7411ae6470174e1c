// SPDX-License-Identifier: MIT
// Fuzz target: path names given to `zumf mount`. The mount's file system (the operations the FUSE
// callbacks call, in process, without the kernel) runs a list of operations on arbitrary paths
// against one simulated device whose memory is the input's image, so the names listed come from
// a hostile file structure too. Each operation must give 0, a byte count or a negative errno.
//
// Input: byte 0 picks the device (device_bus.h), then operation lines up to a zero byte: a letter
// (g stat, l list, r read, w write, m mkdir, d rmdir, u unlink, n rename, t truncate, c chmod,
// s statfs) and a path, for n a second path after a tab; "@" in a path stands for the device's
// RomCode. The rest is the device image as fuzz_device_image takes it after its first byte.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "device_bus.h"
#include "fuzz_support.h"
#include "mount_fs.h"

namespace {

using namespace zumf_fuzz;

constexpr size_t kMaxOperations = 16;
constexpr size_t kReadSize = 512;
constexpr int kLargestErrno = 4095;

std::string g_rom_text;

std::string WithRom(std::string path) {
    for (size_t at = path.find('@'); at != std::string::npos; at = path.find('@', at + g_rom_text.size()))
        path.replace(at, 1, g_rom_text);
    return path;
}

void Check(const char *what, int r) {
    if (r < -kLargestErrno) Fail(what, r);
}

void Run(zumf_tool::BusFileSystem &fs, char op, const std::string &path, const std::string &other) {
    struct stat st {};
    uint64_t fh = 0;
    bool direct = false;
    switch (op) {
    case 'g':
        Check("getattr", fs.GetAttr(path, &st, 0));
        break;
    case 'l': {
        size_t names = 0;
        Check("readdir", fs.ReadDir(path, [&](const std::string &name) {
                  if (name.empty() || name.find('/') != std::string::npos) Fail("a listed name no path can hold");
                  ++names;
              }));
        break;
    }
    case 'r': {
        const int r = fs.Open(path, O_RDONLY, &fh, &direct);
        Check("open", r);
        if (r != 0) break;
        std::vector<char> buffer(kReadSize);
        const int n = fs.Read(fh, buffer.data(), buffer.size(), 0);
        Check("read", n);
        if (n > static_cast<int>(buffer.size())) Fail("read more than asked", n);
        Check("release", fs.Release(fh));
        break;
    }
    case 'w': {
        int r = fs.Create(path, 0644, &fh);
        if (r == -EEXIST) r = fs.Open(path, O_WRONLY, &fh, &direct);
        Check("create", r);
        if (r != 0) break;
        const std::string data = "written by the fuzzer";
        Check("write", fs.Write(fh, data.data(), data.size(), 0));
        Check("flush", fs.Flush(fh));
        Check("release", fs.Release(fh));
        break;
    }
    case 'm':
        Check("mkdir", fs.MakeDir(path));
        break;
    case 'd':
        Check("rmdir", fs.RemoveDir(path));
        break;
    case 'u':
        Check("unlink", fs.Unlink(path));
        break;
    case 'n':
        Check("rename", fs.Rename(path, other, 0));
        break;
    case 't':
        Check("truncate", fs.Truncate(path, 3, nullptr));
        break;
    case 'c':
        Check("chmod", fs.Chmod(path, 0444, nullptr));
        break;
    case 's': {
        struct statvfs vfs {};
        Check("statfs", fs.StatFs(path, &vfs));
        break;
    }
    default:
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (SetupDeviceBus(), true);
    (void)ready;
    if (size == 0) return 0;
    const DeviceKind &kind = kDevices[data[0] % kDeviceCount];
    const uint8_t *end = data + size;
    const uint8_t *zero = static_cast<const uint8_t *>(std::memchr(data + 1, 0, size - 1));
    const uint8_t *image = zero ? zero + 1 : end;
    const std::string script(reinterpret_cast<const char *>(data + 1), (zero ? zero : end) - (data + 1));
    WriteDeviceBusFile(kind, image, static_cast<size_t>(end - image));
    // The clock step of a session, so that no page cached from another input is served.
    QXEndSession(StartDeviceSession(kind));
    uint8_t rom[8];
    MakeRom(kind.family, 0x00000000F022ull, rom);
    g_rom_text = HexText(rom, 8);

    zumf_tool::Context ctx;
    ctx.port = std::to_string(kDevicePortType) + ":" + std::to_string(kDevicePortNumber);
    zumf_tool::BusFileSystem fs(ctx, false);
    try {
        fs.Start();
    } catch (const zumf_tool::Failure &) {
        Fail("the simulated bus did not start");
    }
    size_t from = 0;
    for (size_t count = 0; from < script.size() && count < kMaxOperations; ++count) {
        size_t line_end = script.find('\n', from);
        if (line_end == std::string::npos) line_end = script.size();
        const std::string line = script.substr(from, line_end - from);
        from = line_end + 1;
        if (line.empty()) continue;
        const size_t tab = line.find('\t');
        const std::string path = WithRom(line.substr(1, tab == std::string::npos ? std::string::npos : tab - 1));
        const std::string other = tab == std::string::npos ? std::string() : WithRom(line.substr(tab + 1));
        Run(fs, line[0], path, other);
    }
    return 0;
}
