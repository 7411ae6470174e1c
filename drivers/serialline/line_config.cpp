// SPDX-License-Identifier: MIT
// Which device file serves port number N: the registry value PortN under the SerialLine key,
// else /dev/ttyUSBN (COM<N+1> on Windows).
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "serial_line.h"

namespace skeinserial {

namespace {
const char kSerialLineKey[] = "Software\\Quentrel\\Zemble ORNA\\3.00\\SerialLine";
constexpr uint32_t kValueLimit = 255;
}  // namespace

std::string LinePath(int port_number) {
    std::string path;
    zumf::platform::RegistryKey key = nullptr;
    if (zumf::platform::OpenRegistryKey(kSerialLineKey, &key)) {
        const std::string name = "Port" + std::to_string(port_number);
        uint8_t data[kValueLimit + 1] = {};
        uint32_t size = kValueLimit;
        uint32_t type = 0;
        if (zumf::platform::QueryRegistryValue(key, name.c_str(), &type, data, &size) &&
            type == zumf::platform::kRegSz && size > 0)
            path.assign(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
        zumf::platform::CloseRegistryKey(key);
    }
#ifdef _WIN32
    if (path.empty()) path = "COM" + std::to_string(port_number + 1);
    // COM10 and above are reachable only through the device namespace.
    if (path.rfind("\\\\.\\", 0) != 0) path = "\\\\.\\" + path;
#else
    if (path.empty()) path = "/dev/ttyUSB" + std::to_string(port_number);
#endif
    return path;
}

}  // namespace skeinserial
