#!/bin/sh
# SPDX-License-Identifier: MIT
# SKEINSERIAL.DLL under Wine on a real pseudo-terminal: Wine maps COM1 onto the pty that the native
# skeinsim-line serves (HKLM\Software\Wine\Ports; a dosdevices symlink alone is rewritten by Wine's
# mount manager at start), and zumf.exe searches, formats, writes, lists and reads an NVRAM device
# through it; then a silent line and a missing COM port give their messages and exit 1.
#   wine_serial_line.sh WIN32_BUILD NATIVE_BUILD      (WINEPREFIX set by the caller)
set -e
win=$1; native=$2
dir=$(mktemp -d)
line_pid=
cleanup() {
  [ -n "$line_pid" ] && kill "$line_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
export SKEINSIM_DIR="$dir/sim" ZUMF32_REGISTRY="$dir/native.reg"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n"TYPE1"="%s"\n"DefaultPortType"="1"\n"DefaultPortNum"="0"\n' \
  "$native/lib/libskeinsim.so" >"$ZUMF32_REGISTRY"
"$native/bin/zumf" sim create >/dev/null
"$native/bin/zumf" sim add 0C >/dev/null
rom=$("$native/bin/zumf" search | cut -c1-16)

# Starts the emulated line (arguments: its options) and maps COM1 onto it.
start_line() {
  [ -n "$line_pid" ] && kill "$line_pid" && wait "$line_pid" 2>/dev/null || true
  rm -f "$dir/line.txt"
  "$native/bin/skeinsim-line" --port 0 --driver "$native/lib/libskeinsim.so" "$@" >"$dir/line.txt" </dev/null &
  line_pid=$!
  while [ ! -s "$dir/line.txt" ]; do sleep 0.1; done
  printf 'Windows Registry Editor Version 5.00\n\n[-HKEY_LOCAL_MACHINE\\Software\\Quentrel]\n\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n"TYPE5"="SKEINSERIAL.DLL"\n"DefaultPortType"="5"\n"DefaultPortNum"="0"\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n"COM1"="%s"\n' \
    "$(cat "$dir/line.txt")" >"$dir/win.reg"
  wine regedit /s "$(winepath -w "$dir/win.reg")"
  wineserver -k >/dev/null 2>&1 || true  # the mount manager reads the ports at start
}
zumf() {
  s=0
  wine "$win/bin/zumf.exe" "$@" >"$dir/out" 2>"$dir/err" || s=$?
  tr -d '\r' <"$dir/out"
  return $s
}

start_line
[ "$(zumf search | cut -c1-16)" = "$rom" ] || { echo "wine_serial_line: search did not find $rom" >&2; cat "$dir/err" >&2; exit 1; }
zumf format "$rom" >/dev/null
printf 'through COM1 under Wine\n' >"$dir/note.txt"
zumf put "$rom" NOTE.1 "$(winepath -w "$dir/note.txt")" >/dev/null
zumf ls "$rom" | grep -q '^NOTE.1' || { echo "wine_serial_line: ls lacks NOTE.1" >&2; exit 1; }
[ "$(zumf cat "$rom" NOTE.1)" = "through COM1 under Wine" ] || { echo "wine_serial_line: cat differs" >&2; exit 1; }
echo "search, format, put, ls, cat through SKEINSERIAL.DLL on $(cat "$dir/line.txt") as COM1: ok"

start_line --fault silent
status=0; zumf search >/dev/null || status=$?

tr -d '\r' <"$dir/err" | grep -q 'skeinserial: port 0 (\\\\.\\COM1): no echo' && [ "$status" -eq 1 ] \
  || { echo "wine_serial_line: silent line: exit $status" >&2; cat "$dir/err" >&2; exit 1; }
status=0; zumf --port 5:4 search >/dev/null || status=$?
tr -d '\r' <"$dir/err" | grep -q 'COM5): no such serial line' && [ "$status" -eq 1 ] \
  || { echo "wine_serial_line: missing COM5: exit $status" >&2; cat "$dir/err" >&2; exit 1; }
echo "silent line and missing COM port under Wine: messages and exit 1: ok"
