// SPDX-License-Identifier: MIT
// The parts of `zumf serve`, in the order they start. A part adds its line here.
#include "serve_context.h"

namespace zumf_tool::serve {

std::vector<ServeExtension> ServeExtensions() {
    // The network port driver's protocol (/skein/v1/) is the server's own, not a part.
    return {};
}

}  // namespace zumf_tool::serve
