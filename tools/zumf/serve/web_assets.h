// SPDX-License-Identifier: MIT
// The page's files (HTML, CSS, JS), built into the program by cmake/EmbedFiles.cmake.
#pragma once

#include <cstddef>

namespace zumf_tool {

struct EmbeddedFile {
    const char *url;
    const unsigned char *bytes;
    std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace zumf_tool
