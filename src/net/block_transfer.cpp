// SPDX-License-Identifier: MIT
// Block transfers built from single-byte touches, for drivers without their own.
#include "api/fallbacks.h"
#include "zumf32.h"

namespace zumf {

namespace {
constexpr int16_t kMaxBlock = 1024;
constexpr int16_t kResetFailure = 4;
}  // namespace

namespace fallback {

// A null buffer with a positive length is refused with -2 after the checks.
int16_t QXAPI BlockStream(int32_t handle, uint8_t *buffer, int16_t length) {
    if (length > kMaxBlock) return ZUMF_NET_BLOCK_TOO_LONG;
    if (QXValidSession(handle) != 1) return ZUMF_SESSION_INVALID;
    if (QXPortSetup(handle) != 1) return ZUMF_NET_PORT_NOT_READY;
    if (length > 0 && !buffer) return ZUMF_NET_NOT_AVAILABLE;
    for (int i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(QXTouchByte(handle, buffer[i]));
    return length;
}

int16_t QXAPI BlockIO(int32_t handle, uint8_t *buffer, int16_t length) {
    if (length > kMaxBlock) return ZUMF_NET_BLOCK_TOO_LONG;
    const int16_t presence = QXTouchReset(handle);
    if (presence == kResetFailure) return ZUMF_NET_PORT_NOT_READY;
    if (presence < 0) return presence;
    if (presence != 1 && presence != 2) return ZUMF_NET_NO_DEVICE;
    return QXBlockStream(handle, buffer, length);
}

}  // namespace fallback

}  // namespace zumf
