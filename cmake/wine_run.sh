#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a Windows program under Wine: wine_run.sh WINE PROGRAM [ARGS...]. A test that ctest gave a
# Wine prefix from the Windows stage's resources (CTEST_RESOURCE_GROUP_0_WINEPREFIX="id:N,slots:1")
# runs in the prefix $WINEPREFIX.N, made beside $WINEPREFIX by scripts/test-windows; anything else
# runs in $WINEPREFIX itself.
slot=${CTEST_RESOURCE_GROUP_0_WINEPREFIX:-}
if [ -n "$slot" ] && [ -n "${WINEPREFIX:-}" ]; then
  id=${slot#id:}
  id=${id%%,*}
  WINEPREFIX=$WINEPREFIX.$id
  export WINEPREFIX
fi
exec "$@"
