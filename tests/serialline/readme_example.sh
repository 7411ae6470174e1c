#!/bin/sh
# Runs the shell example of the README's serial-line section in a fresh folder, the way a reader
# would: zumf and skeinsim-line on PATH, a registry mapping TYPE1 to the simulator, SKEINSIM_DIR.
#   readme_example.sh README BIN_DIR
set -e
readme=$1; bin=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
export PATH="$bin:$PATH" SKEINSIM_DIR="$dir/sim" ZUMF32_REGISTRY="$dir/registry.reg"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n"TYPE1"="SKEINSIM.DLL"\n"DefaultPortType"="1"\n"DefaultPortNum"="0"\n' >"$ZUMF32_REGISTRY"
awk '/^## Real devices on a serial line/{s=1} s&&/^```sh/{c=1;next} c&&/^```/{exit} c' "$readme" >example.sh
[ -s example.sh ] || { echo "readme_example: no sh block in the serial-line section" >&2; exit 1; }
sh -e example.sh >out.txt
cat out.txt
grep -q "64K-bit NVRAM" out.txt
