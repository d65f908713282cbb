#!/usr/bin/env bash
# The main job on a real example: builds kx, then runs it in a scratch
# directory (kept under out/demo so you can look at it): the help screen,
# the banner, a round trip through the configuration menu, the directory
# probe. kx runs from its own copy there, so the build's program and
# settings stay untouched.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" release
work=$top/out/demo
rm -rf "$work" && mkdir -p "$work/bin" "$work/tree/docs" "$work/tree/src" "$work/empty"
cp "$top/build/release/shell/kx" "$work/bin/kx"
kx=$work/bin/kx
cd "$work"
# A small real tree: the project's own sources and docs.
cp "$top"/README.md tree/docs/
cp "$top"/scripts/*.sh tree/src/

# Keys come from standard input one per line; without a terminal the menus
# draw on standard error, which goes to a file here.
run_keys() { local keys=$1; shift; printf "$keys" | setsid -w "$kx" "$@" 2>"$work/screen.txt"; }

echo "== kx -?   (the help screen)"
"$kx" -?

echo "== kx ^help.txt -?   (the same, into a file)"
"$kx" ^help.txt -?
wc -l help.txt

echo "== kx   (first run: the banner and the start menu, left with Escape)"
run_keys '\033\n'
grep -a -e "KARVEX" -e "KX MENU" -e "\[Win95" "$work/screen.txt" | tr -d '\r' | cut -c1-78
echo "-- the first run wrote its settings beside the program:"
cat bin/TROVEK.INI

echo "== kx -!   (configuration menu: A twice, then Escape)"
run_keys 'A\nA\n\033\n' -!
grep "COMPRESSION" bin/TROVEK.INI
echo "== kx -!   (A twice more comes back round to NORMAL)"
run_keys 'A\nA\n\033\n' -!
grep "COMPRESSION" bin/TROVEK.INI

echo "== kx ~*   (directory probe)"
(cd empty && "$kx" '~*'; echo "empty directory: exit $?") || true
(cd tree && "$kx" '~*'; echo "directory with entries: exit $?, created: $(ls k\$~chk1)") || true

echo "== kx L ARCH   (the command layer comes later: for now an unknown command)"
status=0
"$kx" L ARCH || status=$?
echo "exit $status; the error log:"
cat bin/KRXERROR.LOG
