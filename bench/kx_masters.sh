#!/bin/bash
# Whole archives written by kx itself at each compression option (masters
# per file type as kx builds them) against zip -9 on the same tree, in one
# run; each kx archive is extracted and compared with the tree.
#   bench/kx_masters.sh [KX] [DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
kx=${1:-$here/build/release/shell/kx}
data=${2:-/work/corpus/small}
work=$(mktemp -d "${TMPDIR:-/tmp}"/kxmasters-XXXXXX)
trap 'rm -rf "$work"' EXIT
export KRX_NOINI=1
dos() { echo "C:$1" | tr '/' '\\'; }
input=$(find "$data" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
files=$(find "$data" -type f | wc -l)
echo "$data: $files files, $input bytes"
printf '| %-10s | %10s | %7s | %8s | %9s |\n' tool bytes ratio seconds "vs zip -9"
printf '|%s|%s|%s|%s|%s|\n' ------------ ------------ --------- ---------- -----------
t0=$(date +%s.%N)
(cd "$data" && zip -9 -q -r "$work/a.zip" .)
t1=$(date +%s.%N)
zipSize=$(stat -c %s "$work/a.zip")
row() {
  printf '| %-10s | %10d | %7.4f | %8.1f | %+8.1f%% |\n' "$1" "$2" "$(echo "$2 / $input" | bc -l)" "$3" \
    "$(echo "($2 - $zipSize) * 100 / $zipSize" | bc -l)"
}
for opt in -TF -TN -TT -TST; do
  rm -rf "$work/A.KRX" "$work/out"
  mkdir -p "$work/out"
  s0=$(date +%s.%N)
  (cd "$data" && setsid -w "$kx" A -S "$opt" "$(dos "$work/a")" </dev/null >/dev/null 2>&1)
  s1=$(date +%s.%N)
  row "kx $opt" "$(stat -c %s "$work/A.KRX")" "$(echo "$s1 - $s0" | bc)"
  (cd "$work/out" && printf '3\n' | setsid -w "$kx" X -S "$(dos "$work/a")" >/dev/null 2>&1)
  diff -rq "$data" "$work/out" >&2 || { echo "kx $opt: extracted tree differs" >&2; exit 1; }
done
row "zip -9" "$zipSize" "$(echo "$t1 - $t0" | bc)"
