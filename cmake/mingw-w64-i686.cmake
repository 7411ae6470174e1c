# SPDX-License-Identifier: MIT
# Cross build for 32-bit Windows with Debian's mingw-w64 (i686, POSIX thread model for std::mutex).
# Programs and DLLs link the compiler's runtime statically, so they run with the system DLLs alone.
#
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
#         -DZUMF_WIN32_DEPS=<prefix with GoogleTest, nlohmann_json and CLI11 for this target>
#
# Test programs run under the emulator (Wine) when one is found, so ctest runs the suite.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ZUMF_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZUMF_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZUMF_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZUMF_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${ZUMF_MINGW_PREFIX}-dlltool)
set(CMAKE_OBJDUMP ${ZUMF_MINGW_PREFIX}-objdump)

# Passed on to try_compile projects as well.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZUMF_WIN32_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${ZUMF_MINGW_PREFIX})
if(ZUMF_WIN32_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZUMF_WIN32_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${ZUMF_WIN32_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

find_program(ZUMF_WINE wine)
if(ZUMF_WINE)
  # ZUMF32.DLL for the programs outside its folder (test helpers); the Wine prefix is the caller's.
  # Through wine_run.sh: a test given a Wine prefix by ctest's resources runs in that one.
  set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPATH=Z:${CMAKE_BINARY_DIR}/bin" WINEDEBUG=-all
    sh ${CMAKE_CURRENT_LIST_DIR}/wine_run.sh ${ZUMF_WINE})
endif()

# Programs beside ZUMF32.DLL and the simulator DLLs, where the loader and bare TYPEn names find them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
