// Placeholder definitions while the network layer is written; each one is removed as the real
// operation lands. Nothing here may remain in a release.
#include "api/fallbacks.h"
