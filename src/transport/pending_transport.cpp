// Placeholder definitions while the transport layer is written; each one is removed as the real
// operation lands. Nothing here may remain in a release.
#include "api/fallbacks.h"

namespace zumf::fallback {
int16_t QXAPI ProgramByte(int32_t, uint8_t *, int16_t, int16_t, int16_t, int16_t *, int16_t) { return ZUMF_TP_NOT_SERVED; }
int16_t QXAPI ProgramBlock(int32_t, uint8_t *, uint8_t *, int16_t, int16_t, int16_t *) { return ZUMF_TP_NOT_SERVED; }
}  // namespace zumf::fallback
