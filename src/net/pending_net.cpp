// Placeholder definitions while the network layer is written; each one is removed as the real
// operation lands. Nothing here may remain in a release.
#include "api/fallbacks.h"

namespace zumf::fallback {
int16_t QXAPI First(int32_t, uint8_t *) { return ZUMF_NO_DRIVER; }
int16_t QXAPI Next(int32_t, uint8_t *) { return ZUMF_NO_DRIVER; }
int16_t QXAPI FirstAlarm(int32_t, uint8_t *) { return ZUMF_NO_DRIVER; }
int16_t QXAPI NextAlarm(int32_t, uint8_t *) { return ZUMF_NO_DRIVER; }
int16_t QXAPI Search(int32_t, uint8_t *, int16_t, int16_t, int16_t) { return ZUMF_NO_DRIVER; }
int16_t QXAPI FamilySearchSetup(int32_t, uint8_t *, int16_t) { return ZUMF_NO_DRIVER; }
int16_t QXAPI SkipFamily(int32_t, uint8_t *) { return ZUMF_NO_DRIVER; }
int16_t QXAPI Access(int32_t, uint8_t *) { return ZUMF_NO_DRIVER; }
int16_t QXAPI OverAccess(int32_t, uint8_t *) { return ZUMF_NO_DRIVER; }
int16_t QXAPI StrongAccess(int32_t, uint8_t *) { return ZUMF_NO_DRIVER; }
int16_t QXAPI StrongAlarmAccess(int32_t, uint8_t *) { return ZUMF_NO_DRIVER; }
int16_t QXAPI AutoOverDrive(int32_t, uint8_t *, int16_t) { return ZUMF_NO_DRIVER; }
int16_t QXAPI BlockIO(int32_t, uint8_t *, int16_t) { return ZUMF_NO_DRIVER; }
int16_t QXAPI BlockStream(int32_t, uint8_t *, int16_t) { return ZUMF_NO_DRIVER; }
}  // namespace zumf::fallback
