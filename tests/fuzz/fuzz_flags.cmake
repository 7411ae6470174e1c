# SPDX-License-Identifier: MIT
# The fuzz build (ZUMF_FUZZ): clang only. Every target is compiled with libFuzzer's coverage
# instrumentation and, through ZUMF_SANITIZE, the address and undefined-behaviour sanitizers
# without recovery; the fuzz targets (tests/fuzz) link libFuzzer itself.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ZUMF_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()
set(ZUMF_SANITIZE ON)
add_compile_options(-fsanitize=fuzzer-no-link)
