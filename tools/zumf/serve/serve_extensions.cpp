// SPDX-License-Identifier: MIT
// The parts of `zumf serve`, in the order they start. A part adds its line here.
#include "api_extension.h"
#include "serve_context.h"
#ifdef ZUMF_HAVE_MQTT
#include "../watch/mqtt_serve.h"
#endif

namespace zumf_tool::serve {

std::vector<ServeExtension> ServeExtensions() {
    // The network port driver's protocol (/skein/v1/) is the server's own, not a part.
    return {
        ApiExtension(),  // /api/v1/, its event streams, and the page at /
#ifdef ZUMF_HAVE_MQTT
        watch::MqttServeExtension(),  // --mqtt: the served ports' changes at a broker
#endif
    };
}

}  // namespace zumf_tool::serve
