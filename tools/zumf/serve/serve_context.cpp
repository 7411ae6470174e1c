// SPDX-License-Identifier: MIT
#include "serve_context.h"

#include <iostream>

namespace zumf_tool::serve {

void ServeContext::Log(const std::string &line) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::cerr << "zumf serve: " << line << std::endl;
}

}  // namespace zumf_tool::serve
