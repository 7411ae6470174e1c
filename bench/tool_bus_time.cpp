// SPDX-License-Identifier: MIT
// Loaded with LD_PRELOAD into a `zumf` process the benchmark runs: when the tool ends its session,
// writes the modelled bus time of everything the process put on the simulated bus to the file
// named by ZUMF_BENCH_BUS_TIME_FILE. ZUMF_BENCH_SIMULATOR names the simulator build the registry
// maps (already loaded by the library, so this is the same instance with the same trace).
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int16_t QXEndSession(int32_t handle) {
    using EndSession = int16_t (*)(int32_t);
    static const EndSession real = reinterpret_cast<EndSession>(dlsym(RTLD_NEXT, "QXEndSession"));
    const char *file = std::getenv("ZUMF_BENCH_BUS_TIME_FILE");
    const char *simulator = std::getenv("ZUMF_BENCH_SIMULATOR");
    if (file && simulator) {
        if (void *module = dlopen(simulator, RTLD_NOW | RTLD_NOLOAD)) {
            using BusTime = uint64_t (*)();
            if (auto bus_time = reinterpret_cast<BusTime>(dlsym(module, "SkeinSimBusTimeNs"))) {
                if (std::FILE *out = std::fopen(file, "w")) {
                    std::fprintf(out, "%llu\n", static_cast<unsigned long long>(bus_time()));
                    std::fclose(out);
                }
            }
            dlclose(module);
        }
    }
    return real ? real(handle) : -200;
}
