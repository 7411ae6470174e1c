// SPDX-License-Identifier: MIT
// What the EPROM programming fallbacks share with the program jobs of the file structure.
#pragma once

#include <cstdint>

namespace zumf::transport {

// Before the first pulse QXProgramByte and QXProgramBlock read the bytes they program, so that a
// value a byte cannot take (a 1 where it holds 0) is refused with nothing programmed. A program
// job needs no such read: it programs only pages its bitmap shows free and reads every programmed
// byte back. While one of these lives, the calls on its session read nothing first.
class UncheckedProgramming {
  public:
    explicit UncheckedProgramming(int32_t handle);
    ~UncheckedProgramming();
    UncheckedProgramming(const UncheckedProgramming &) = delete;
    UncheckedProgramming &operator=(const UncheckedProgramming &) = delete;

  private:
    int32_t previous_;
};

}  // namespace zumf::transport
