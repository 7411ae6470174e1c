#!/bin/bash
# SPDX-License-Identifier: MIT
# Installs the build to a temporary prefix and uses the installed files only, as an application
# developer on a clean machine would: the consumer project built with CMake and with pkg-config,
# the C examples built on their own, the manual pages through man, the Python tests with the
# installed package, all against a simulated bus made with the installed zumf.
#   run.sh BUILD_DIR SOURCE_DIR PYTHON
set -euo pipefail
build=$1 source=$2 python=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/zumf32-install.XXXXXX")
line_pid=
trap '[ -z "$line_pid" ] || kill "$line_pid" 2>/dev/null; rm -rf "$work"' EXIT
prefix=$work/prefix
step() { echo "== $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# Whether text $1 has a line matching the extended expression $2. Read from a here-string: with
# pipefail, `echo "$text" | grep -q` fails at random when grep exits at its match before echo has
# written the rest (SIGPIPE), which a busy machine makes likely.
has_line() { grep -Eq -- "$2" <<< "$1"; }

step "install to $prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
lib=$prefix/lib
for f in lib/libzumf32.so.3.21.0 lib/zumf32/libskeinsim.so lib/zumf32/libskeinsim_native.so bin/zumf \
         lib/libskeinserial.so bin/skeinsim-line include/zumf32.h \
         include/zumf32_results.h include/zumf32_driver.h lib/pkgconfig/zumf32.pc lib/cmake/zumf32/zumf32Config.cmake \
         share/man/man1/zumf.1 share/man/man3/zumf32.3 lib/python3/dist-packages/zumf32/__init__.py \
         lib/python3/dist-packages/zumf32/py.typed \
         share/doc/zumf32/LICENSE; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
# The simulator drivers are plugins of the library, not libraries for applications to link.
for f in "$lib"/libskeinsim*; do
  [ ! -e "$f" ] || fail "simulator driver in the public library folder: $f"
done
cmp -s "$source/LICENSE" "$prefix/share/doc/zumf32/LICENSE" || fail "installed LICENSE differs"
head -1 "$prefix/share/doc/zumf32/LICENSE" | grep -qx "MIT License" || fail "LICENSE is not the MIT licence"
[ "$(readlink "$lib/libzumf32.so.3")" = libzumf32.so.3.21.0 ] || fail "libzumf32.so.3 does not link to libzumf32.so.3.21.0"
[ "$(readlink "$lib/libzumf32.so")" = libzumf32.so.3 ] || fail "libzumf32.so does not link to libzumf32.so.3"
soname=$(objdump -p "$lib/libzumf32.so.3.21.0" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libzumf32.so.3 ] || fail "SONAME is '$soname'"
if has_line "$(objdump -p "$prefix/bin/zumf")" "$build"; then fail "installed zumf still names the build tree"; fi
# Nothing from the source or build tree may be reachable from here on.
unset ZUMF32_LIBRARY LD_LIBRARY_PATH PYTHONPATH

step "runtime component alone carries no development link"
cmake --install "$build" --prefix "$work/runtime" --component runtime > /dev/null
[ -e "$work/runtime/lib/libzumf32.so.3" ] || fail "runtime component lacks libzumf32.so.3"
[ ! -e "$work/runtime/lib/libzumf32.so" ] || fail "runtime component carries the development link"

step "simulated bus made with the installed zumf"
export SKEINSIM_DIR=$work/sim ZUMF32_REGISTRY=$work/registry.reg
mkdir -p "$SKEINSIM_DIR"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n"TYPE1"="SKEINSIM.DLL"\n"TYPE2"="SKEINSIM_NATIVE.DLL"\n"DefaultPortType"="1"\n"DefaultPortNum"="0"\n' > "$ZUMF32_REGISTRY"
zumf=$prefix/bin/zumf
version_text=$("$zumf" --version)
has_line "$version_text" "^Copyright \(c\) 2026 the ZUMF32 authors$" || fail "zumf --version names no copyright: $version_text"
has_line "$version_text" "^MIT License" || fail "zumf --version names no licence: $version_text"
# Bare driver names reach both simulator builds in the plugin folder.
for type in 1 2; do
  has_line "$("$zumf" --port "$type:0" version)" "^driver" || fail "port type $type: driver not found by its bare name"
done
"$zumf" sim create > /dev/null
"$zumf" sim add 0C --count 2 --seed 7 > /dev/null
"$zumf" sim add 0B --serial 0000000000B1 > /dev/null
expected=$("$zumf" search | cut -c1-16 | sort)
[ "$(echo "$expected" | wc -l)" = 3 ] || fail "zumf search: $expected"

step "an emulated serial line with the installed skeinsim-line, as the README shows it"
line_program=$prefix/bin/skeinsim-line
text=$("$line_program" --help) || fail "skeinsim-line --help exits $?"
has_line "$text" "^usage: skeinsim-line " || fail "skeinsim-line --help printed: $text"
text=$("$line_program" --version) || fail "skeinsim-line --version exits $?"
has_line "$text" "^skeinsim-line 3\.21$" || fail "skeinsim-line --version printed: $text"
"$zumf" --port 1:2 sim create > /dev/null
"$zumf" --port 1:2 sim add 0C --serial 0000000000C2 > /dev/null
"$line_program" --port 2 > "$work/line.txt" &
line_pid=$!
for _ in $(seq 100); do [ -s "$work/line.txt" ] && break; sleep 0.1; done
printf '"TYPE5"="SKEINSERIAL.DLL"\n\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00\\SerialLine]\n"Port2"="%s"\n' \
  "$(cat "$work/line.txt")" > "$work/serial.reg"
cat "$ZUMF32_REGISTRY" "$work/serial.reg" > "$work/with-serial.reg"
text=$(ZUMF32_REGISTRY=$work/with-serial.reg "$zumf" --port 5:2 search) || fail "search through the serial line: $text"
has_line "$text" "^0C0000000000C2" || fail "search through the serial line listed: $text"
kill "$line_pid"
wait "$line_pid" || true
line_pid=

check_consumer() {  # $1 program
  local out
  out=$("$1") || fail "$1 failed"
  has_line "${out%%$'\n'*}" "^FF ZUMF32 V3\.21" || fail "$1: version line: $out"
  [ "$(echo "$out" | sed -n '2,4p' | cut -c1-16 | sort)" = "$expected" ] || fail "$1 listed: $out"
  has_line "$out" "64K-bit NVRAM" || fail "$1: no family text: $out"
  [ "${out##*$'\n'}" = "3 devices" ] || fail "$1: $out"
}

step "consumer through find_package(zumf32 CONFIG)"
cmake -S "$source/tests/consumer" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix" > "$work/consumer.log"
cmake --build "$work/consumer-cmake" >> "$work/consumer.log"
check_consumer "$work/consumer-cmake/consumer"

step "consumer through pkg-config"
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion zumf32)" = 3.21 ] || fail "pkg-config version"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$source/tests/consumer/consumer.c" -o "$work/consumer-pc" \
  $(pkg-config --cflags --libs zumf32) -Wl,-rpath,"$(pkg-config --variable=libdir zumf32)"
check_consumer "$work/consumer-pc"

step "C examples built on their own against the package"
cmake -S "$source/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" > "$work/examples.log"
cmake --build "$work/examples" >> "$work/examples.log"
ex=$work/examples
[ "$("$ex/list_devices" | sort)" = "$expected" ] || fail "list_devices"
nvram=$(grep -m 1 '^0C' <<< "$expected")
eprom=$(grep '^0B' <<< "$expected")
echo "written by write_file" | "$ex/write_file" --format "$nvram" NOTE.1 > /dev/null
[ "$("$ex/read_file" "$nvram" NOTE.1)" = "written by write_file" ] || fail "read_file after write_file"
echo "programmed by program_job" | "$ex/program_job" --format "$eprom" LOG.1 > /dev/null
[ "$("$ex/read_file" "$eprom" LOG.1)" = "programmed by program_job" ] || fail "read_file after program_job"

step "manual pages through man"
for page in "1 zumf" "3 zumf32"; do
  set -- $page
  text=$(MANWIDTH=80 man -M "$prefix/share/man" -P cat "$1" "$2" 2>&1) || fail "man $1 $2: $text"
  has_line "$text" "^NAME" || fail "man $1 $2 shows no NAME section; man printed:"$'\n'"$text"
done
# Every function of the interface has a page that man finds through MANPATH: its group's page,
# which shows the function's declaration.
functions=$(sed -n 's/.*QXAPI \([A-Za-z_]*\)(.*/\1/p' "$prefix/include/zumf32.h"; \
            sed -n 's/^static inline const char \*\(zumf_result_[a-z]*\)(.*/\1/p' "$prefix/include/zumf32_results.h")
[ "$(echo "$functions" | wc -l)" -ge 60 ] || fail "functions found in the installed headers: $functions"
for function in $functions; do
  text=$(MANPATH=$prefix/share/man MANWIDTH=200 man -P cat 3 "$function" 2>&1) || fail "man $function: $text"
  has_line "$text" "^ +[a-z0-9_ ]+[ *]$function\(" ||
    fail "man $function does not show its declaration; man printed:"$'\n'"$text"
done

step "Python tests with the installed package"
cd "$work"
export PYTHONPATH=$prefix/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1
loaded=$("$python" -c 'import zumf32; print(zumf32.load()._name)')
case "$loaded" in "$lib"/*) ;; *) fail "the binding loaded $loaded, not the installed library";; esac
ZUMF_TOOL=$zumf ZUMF_INCLUDE_DIR=$prefix/include ZUMF_DOC_DIR=$prefix/share/doc/zumf32 ZUMF_MAN_DIR=$prefix/share/man \
  "$python" -m pytest -q -p no:cacheprovider "$source/tests/python"

step "pip installs the binding from its pyproject.toml"
cp -r "$source/bindings/python" "$work/binding-source"   # pip builds in the folder it is given
rm -rf "$work/binding-source/zumf32/__pycache__"
"$python" -m pip install --quiet --no-deps --no-build-isolation --no-index --root-user-action=ignore \
  --target "$work/pip" "$work/binding-source" > "$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install"; }
[ -e "$work/pip/zumf32/py.typed" ] || fail "pip installed no py.typed"
version=$(PYTHONPATH=$work/pip ZUMF32_LIBRARY=$lib/libzumf32.so.3 "$python" -c \
  'import zumf32; s = zumf32.Session(); print(zumf32.library_version(), len(s.search())); s.close()')
case "$version" in "FF ZUMF32 V3.21"*" 3") ;; *) fail "the pip-installed binding: $version";; esac
echo "== installed files work"
