// SPDX-License-Identifier: MIT
// Device models by memory type: the one place that maps a bus-file record to its model class.
#pragma once

#include <memory>
#include <string>

#include "device.h"

namespace skeinsim {

// Builds the model for the record's family (a device without memory for unknown families and for
// memory types without a model yet). Returns null and sets *error when the record does not fit the
// model (for example memory longer than the device has).
std::unique_ptr<Device> CreateDevice(const DeviceRecord &record, std::string *error);

}  // namespace skeinsim
