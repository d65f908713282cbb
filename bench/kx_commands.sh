#!/bin/bash
# kx add, list and extract of whole trees against zip -9 / unzip and
# tar + gzip on the same data in the same run: archive size, wall time and
# peak memory. Data sets: the shared corpus trees and 20,000 generated small
# files. The extracted trees are compared with the originals. Each step runs
# KRX_BENCH_RUNS times (default 3); the table shows the median time and the
# largest peak.
#   bench/kx_commands.sh [KX] [CORPUS_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
kx_built=${1:-$here/build/release/shell/kx}
corpus=${2:-/work/corpus}
work=$(mktemp -d "${TMPDIR:-/tmp}"/kxbench-XXXXXX)
trap 'rm -rf "$work"' EXIT

. "$here/bench/kx_bench_lib.sh"
kx=$(krx_bench_kx "$kx_built" "$work/bin")
small=$work/small20k
make_small20k "$small"

dos() { echo "C:$1" | tr '/' '\\'; }
runs=${KRX_BENCH_RUNS:-3}
row() { printf '| %-28s | %-10s | %12s | %8s | %9s |\n' "$1" "$2" "$3" "$4" "$5"; }

printf '| %-28s | %-10s | %12s | %8s | %9s |\n' "data set" "tool" "bytes" "seconds" "peak KiB"
printf '|%s|%s|%s|%s|%s|\n' "------------------------------" "------------" "--------------" "----------" "-----------"
for data in "$corpus/dos" "$corpus/mixed" "$corpus/small" "$small"; do
  [ -d "$data" ] || continue
  name=$(basename "$data")
  files=$(find "$data" -type f | wc -l)
  label="$name ($files files)"
  rm -rf "$work/out" "$work/A.KRX" "$work/a.zip" "$work/a.tgz"
  mkdir -p "$work/out/kx" "$work/out/zip" "$work/out/tar"

  fresh() { rm -f "$work/A.KRX"; }
  r=$(cd "$data" && measure "$kx" A -S "$(dos "$work/a")")
  row "$label" "kx add" "$(stat -c %s "$work/A.KRX")" $r
  fresh() { :; }
  r=$(cd "$data" && measure "$kx" V -S "$(dos "$work/a")")
  row "$label" "kx list" "" $r
  fresh() { find "$work/out/kx" -mindepth 1 -delete; }
  r=$(cd "$work/out/kx" && measure "$kx" XSF "$(dos "$work/a")")
  row "$label" "kx extract" "" $r
  diff -rq "$data" "$work/out/kx" | head -3 >&2 || true

  fresh() { rm -f "$work/a.zip"; }
  r=$(cd "$data" && measure zip -9 -q -r "$work/a.zip" .)
  row "$label" "zip -9" "$(stat -c %s "$work/a.zip")" $r
  fresh() { :; }
  r=$(measure unzip -l "$work/a.zip")
  row "$label" "unzip -l" "" $r
  fresh() { find "$work/out/zip" -mindepth 1 -delete; }
  r=$(measure unzip -q "$work/a.zip" -d "$work/out/zip")
  row "$label" "unzip" "" $r

  fresh() { rm -f "$work/a.tgz"; }
  r=$(measure tar -C "$data" -czf "$work/a.tgz" .)
  row "$label" "tar+gzip" "$(stat -c %s "$work/a.tgz")" $r
  fresh() { :; }
  r=$(measure tar -tzf "$work/a.tgz")
  row "$label" "tar -t" "" $r
  fresh() { find "$work/out/tar" -mindepth 1 -delete; }
  r=$(measure tar -C "$work/out/tar" -xzf "$work/a.tgz")
  row "$label" "tar -x" "" $r
done
