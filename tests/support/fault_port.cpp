// SPDX-License-Identifier: MIT
#include "fault_port.h"

#include <dlfcn.h>

#include <cstdio>

#include "sim_bus.h"

namespace zumf_test {

namespace {

// Finds the fault driver's two control functions in its shared library and forwards configurations
// and counter queries to them. Control keeps both pointers once found; without them Configure
// returns false and Count returns -1.
struct FaultControl {
    int32_t (*configure)(const char *) = nullptr;
    int64_t (*count)(const char *) = nullptr;
};

// Opened by the path the registry names, so the configuration reaches the loader's instance.
const FaultControl &Control() {
    static FaultControl control;
    // Only success is remembered, so a failed open is tried again on the next call.
    if (control.configure || !FaultyAvailable()) return control;
    void *module = dlopen(DriverPath(Driver::Faulty), RTLD_NOW);
    if (!module) {
        std::fprintf(stderr, "cannot open the fault-injecting driver: %s\n", dlerror());
        return control;
    }
    control.configure = reinterpret_cast<int32_t (*)(const char *)>(dlsym(module, "FaultPortConfigure"));
    control.count = reinterpret_cast<int64_t (*)(const char *)>(dlsym(module, "FaultPortCount"));
    // Keeps both functions or neither, so a half-filled control is never used.
    if (!control.configure || !control.count) control = FaultControl();
    return control;
}

}  // namespace

std::string FaultPort::Text(const nlohmann::json &config) {
    nlohmann::json full = config;
    // A value that is not an object can't take a parent and is passed on unchanged.
    if (full.is_object() && !full.contains("parent")) full["parent"] = DriverPath(Driver::Fallback);
    return full.dump();
}

bool FaultPort::Configure(const nlohmann::json &config) {
    const FaultControl &c = Control();
    return c.configure && c.configure(Text(config).c_str()) == 1;
}

int64_t FaultPort::Count(const std::string &name) {
    const FaultControl &c = Control();
    return c.count ? c.count(name.c_str()) : -1;
}

bool FaultPort::Off() { return Configure(nlohmann::json::object()); }

}  // namespace zumf_test
