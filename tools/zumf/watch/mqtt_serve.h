// SPDX-License-Identifier: MIT
// The --mqtt part of `zumf serve`: its options, and a watch of every served port published to the
// broker as `zumf watch --mqtt` publishes it.
#pragma once

#include "../serve/serve_context.h"

namespace zumf_tool::watch {

serve::ServeExtension MqttServeExtension();

}  // namespace zumf_tool::watch
