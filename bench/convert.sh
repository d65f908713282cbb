#!/bin/bash
# Converting a foreign archive: `kx C` (kvis expands, kx adds) against the
# same work by hand (`unzip` / `tar -x`, then `kx a -s`), from zip -9 and
# from tar.gz of one mixed tree, and the size of the .KRX against the
# source archive. The tree is generated (texts, logs, source code, tables,
# binary code, noise) unless a directory is given (the shared corpus's
# mixed/, say). Each step runs KRX_BENCH_RUNS times (default 3): median
# time and largest peak. The converted trees are compared with the source.
#   bench/convert.sh [BUILD_DIR] [TREE]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
kx_built=$build/shell/kx
kvis=$build/kvis/kvis
work=$(mktemp -d "${TMPDIR:-/tmp}"/kxconvbench-XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin" "$work/tmp"
cp "$kx_built" "$work/bin/kx"
cp "$kvis" "$work/bin/kvis"
export PATH="$work/bin:$PATH"
kx=$work/bin/kx
(cd "$work/bin" && printf '\033\n' | setsid -w "$kx" -! >/dev/null 2>&1) || true
dos() { echo "C:$1" | tr 'a-z/' 'A-Z\\'; }
sed -i "s/^\(   LOGFILE = \).*/\1C:\\\\*/; s/^\(   TEMPORARY-FILES = \).*/\1$(dos "$work/tmp" | sed 's/\\/\\\\/g')/" \
  "$work/bin/TROVEK.INI"

tree=${2:-}
if [ -z "$tree" ]; then
  tree=$work/tree
  mkdir -p "$tree/docs/long names here" "$tree/src/lib" "$tree/data" "$tree/bin"
  for i in $(seq 1 40); do
    seq $((i * 100)) $((i * 100 + 4000)) | sed "s/^/entry $i value /" > "$tree/data/table $i.csv"
    printf 'int f%d(int x) {\n  return x * %d + %d;\n}\n' $(seq 1 600 | sed "s/.*/& $i &/") \
      > "$tree/src/lib/module$i.c"
  done
  for f in /usr/share/common-licenses/*; do [ -f "$f" ] && cat "$f"; done > "$tree/docs/long names here/licences.txt"
  for i in $(seq 1 20000); do echo "2026-12-31 01:$((i % 60)):00 host service[$i]: request $((i * 7 % 1000)) served"; done \
    > "$tree/data/service.log"
  head -c 1500000 "$kx_built" > "$tree/bin/program.bin"
  head -c 2000000 /dev/urandom > "$tree/bin/noise.bin"
fi

runs=${KRX_BENCH_RUNS:-3}
. "$here/bench/kx_bench_lib.sh"
row() { printf '| %-9s | %-22s | %12s | %8s | %9s |\n' "$1" "$2" "$3" "$4" "$5"; }
row "source" "tool" "bytes" "seconds" "peak KiB"
printf '|%s|%s|%s|%s|%s|\n' "-----------" "------------------------" "--------------" "----------" "-----------"

(cd "$tree" && zip -9 -q -r -X "$work/SRC.ZIP" .)
tar -C "$tree" -czf "$work/SRC.TGZ" .
for src in SRC.ZIP SRC.TGZ; do
  row "$src" "source archive" "$(stat -c %s "$work/$src")" "" ""
  fresh() { rm -f "$work/SRC.KRX"; }
  r=$(cd "$work" && measure "$kx" C "$src")
  row "$src" "kx C" "$(stat -c %s "$work/SRC.KRX")" $r
  rm -rf "$work/check" && mkdir "$work/check"
  (cd "$work/check" && "$kx" XSF "$(dos "$work/SRC.KRX")" >/dev/null 2>&1)
  diff -rq "$tree" "$work/check" | head -3 >&2 || true
  if [ "$src" = SRC.ZIP ]; then unpack=(unzip -q -o "$work/$src" -d "$work/out"); else unpack=(tar -C "$work/out" -xzf "$work/$src"); fi
  fresh() { rm -rf "$work/out" "$work/HAND.KRX"; mkdir "$work/out"; }
  r=$(measure bash -c "$(printf '%q ' "${unpack[@]}") && cd '$work/out' && '$kx' A -S '$(dos "$work/HAND")' >/dev/null")
  row "$src" "${unpack[0]} + kx a" "$(stat -c %s "$work/HAND.KRX")" $r
done
