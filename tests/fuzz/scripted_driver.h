// SPDX-License-Identifier: MIT
// The scripted port driver of the fuzz targets: every answer of the bus comes from a script of
// bytes that the target sets before its calls (ScriptedDriverSetAnswers).
//
// Script use, in call order: QXTouchReset takes one byte, its low 3 bits pick the result from
// kResetResults; QXTouchByte takes one byte as the byte sampled; QXTouchBit takes the next bit of
// a byte taken for bits (lowest bit first). When the script runs out the line reads 0xFF and 1,
// and a reset finds no device.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int16_t kScriptedResetResults[8] = {1, 1, 1, 2, 3, 4, 0, -1};

inline constexpr const char *kScriptedSetAnswersName = "ScriptedDriverSetAnswers";
using ScriptedSetAnswersFn = void (*)(const uint8_t *script, size_t size);
