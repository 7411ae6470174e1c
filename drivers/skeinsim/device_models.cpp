// SPDX-License-Identifier: MIT
#include "device_models.h"

#include "adc_device.h"
#include "counter_nvram_device.h"
#include "eeprom_device.h"
#include "eprom_device.h"
#include "nvram_device.h"
#include "otp_eeprom_device.h"
#include "sha_device.h"
#include "temp_logger_device.h"

namespace skeinsim {

namespace {

using Factory = std::unique_ptr<Device> (*)(const DeviceRecord &record, const FamilyInfo &family);

// Gives each model constructor the same function signature, so the table can hold plain pointers.
// A model has to be constructible from a record and a family.
template <typename Model>
std::unique_ptr<Device> Make(const DeviceRecord &record, const FamilyInfo &family) {
    return std::make_unique<Model>(record, family);
}

// A device whose function layer drives nothing: families without memory, and memory types that
// have no model yet. Whatever memory its record holds is kept as it is.
class PlainDevice : public Device {
  public:
    // The layout takes its sizes from the record itself, so contents of any length pass the base
    // class's size check and are saved unchanged.
    PlainDevice(const DeviceRecord &record, const FamilyInfo &family)
        : Device(record, family, MemoryLayout{record.memory.size(), 0xFF, record.status.size(), 0xFF}) {}
};

// Pairs a memory type with its factory; a type should appear once, since CreateDevice lets the
// last match win.
struct ModelEntry {
    int memory_type;
    Factory factory;
};

// One line per model.
constexpr ModelEntry kModels[] = {
    {kMemNone, &Make<PlainDevice>},
    {kMemNvram, &Make<NvramDevice>},
    {kMemEprom, &Make<SmallEpromDevice>},
    {kMemEpromExt, &Make<EpromExtDevice>},
    {kMemEpromSwitch, &Make<EpromSwitchDevice>},
    {kMemEepromOtp, &Make<OtpEepromDevice>},
    {kMemNvramCounter, &Make<CounterNvramDevice>},
    {kMemEeprom, &Make<EepromDevice>},
    {kMemTempLogger, &Make<TempLoggerDevice>},
    {kMemAdc, &Make<AdcDevice>},
    {kMemSha, &Make<ShaDevice>},
};

}  // namespace

// The first registration byte selects the family row, and its memory type selects the model.
std::unique_ptr<Device> CreateDevice(const DeviceRecord &record, std::string *error) {
    const FamilyInfo &family = FamilyInfoFor(record.rom[0]);
    // Stays in force when no table entry matches.
    Factory factory = &Make<PlainDevice>;
    for (const ModelEntry &entry : kModels)
        if (entry.memory_type == family.memory_type) factory = entry.factory;
    std::unique_ptr<Device> device = factory(record, family);
    // The constructor can only record a problem, so it is turned into a null result here and the
    // half-loaded device is destroyed. On success *error is left untouched.
    if (!device->load_error().empty()) {
        if (error) *error = device->load_error();
        return nullptr;
    }
    return device;
}

}  // namespace skeinsim
