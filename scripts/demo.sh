#!/usr/bin/env bash
# The main job on a real example: builds kx, then runs it in a scratch
# directory (kept under out/demo so you can look at it): the help screen,
# the banner, a round trip through the configuration menu, the directory
# probe, then a tree archived, listed, extracted elsewhere and compared, and
# the archive made into a self-extracting program that unpacks it again.
# kx runs from its own copy there, so the build's program and settings stay
# untouched.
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

rm -f 'tree/k$~chk1'

# The main job: archive a real tree, list it, extract it elsewhere, compare.
# The tree: the project's own sources, plus long, mixed-case and read-only names.
cp -r "$top/platform" "$top/engine" tree/src/
echo "a file with a long, mixed-case name" > "tree/docs/Release Notes (final).txt"
printf 'read-only\r\n' > tree/docs/KEEP.TXT && chmod a-w tree/docs/KEEP.TXT
touch -d '1999-12-31 23:59:58' tree/docs/KEEP.TXT

echo "== kx AS ARCH tree\\*.*   (add the tree with its subdirectories)"
"$kx" AS ARCH 'tree\*.*' | tr -d '\r' | tail -n 4; echo
echo "== kx V ARCH   (list it)"
"$kx" VS ARCH | tr -d '\r' | tail -n 12; echo
echo "== kx XSF ../ARCH   (extract elsewhere, with paths, without questions)"
mkdir -p copy && (cd copy && "$kx" XSF ../ARCH | tr -d '\r' | tail -n 2); echo
echo "== compare"
diff -r tree copy && echo "contents and names: equal"
# Files keep their time (DOS keeps it in 2-second steps) and their read-only
# bit (DOS has no execute bits); directories get the time of extraction.
stat_of() { (cd "$1" && find . -type f -printf '%P\t%T@\t%M\n' | sort); }
if join -t "$(printf '\t')" <(stat_of tree) <(stat_of copy) | awk -F '\t' '
    { dt = $2 - $4; if (dt < 0) dt = -dt
      if (dt >= 2 || substr($3, 3, 1) != substr($5, 3, 1)) { print "differs: " $0; bad = 1 } }
    END { exit bad }'; then
  echo "times (to two seconds) and read-only bits: equal"
else
  exit 1
fi
ls -l ARCH.KRX

# The same archive as a program that unpacks itself on this host.
echo "== krxsea -sHOST ARCH   (a self-extracting archive for this host)"
PATH="$work/bin:$top/build/release/sea:$PATH" "$top/build/release/sea/krxsea" -sHOST ARCH | tr -d '\r' | tail -n 2
mkdir -p sea && (cd sea && ../ARCH.EXE . | tr -d '\r' | tail -n 1)
diff -r tree sea && echo "self-extracted tree: contents and names equal"
ls -l ARCH.EXE
