// SPDX-License-Identifier: MIT
#include "serve_context.h"

#include <iostream>

namespace zumf_tool::serve {

void ServeContext::Log(const std::string &line) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::cerr << "zumf serve: " << line << std::endl;
}

void ServeContext::Fail(const std::string &message) {
    {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        if (failure_.empty()) failure_ = message;
    }
    RequestStop();
}

std::string ServeContext::failure() const {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    return failure_;
}

}  // namespace zumf_tool::serve
