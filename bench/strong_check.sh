#!/bin/bash
# Cost of the strong check (the CRC-32C tag of each stored version):
# archive bytes of the small-files corpus with the check on and off, and
# the wall time of add and extract of 20,000 generated small files with the
# check on, against another kx build (the one before the check) as ratios.
# Each timing is the median of KRX_BENCH_RUNS runs (default 5).
#   bench/strong_check.sh BASE_KX [KX] [CORPUS_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
base_built=${1:?usage: strong_check.sh BASE_KX [KX] [CORPUS_DIR]}
kx_built=${2:-$here/build/release/shell/kx}
corpus=${3:-/work/corpus}
work=$(mktemp -d "${TMPDIR:-/tmp}"/kxcheck-XXXXXX)
trap 'rm -rf "$work"' EXIT
runs=${KRX_BENCH_RUNS:-5}

# Each kx with its settings file beside it (a first run writes it).
for v in base new; do
  mkdir -p "$work/$v"
  if [ $v = base ]; then cp "$base_built" "$work/$v/kx"; else cp "$kx_built" "$work/$v/kx"; fi
  (cd "$work/$v" && printf '\033\n' | setsid -w ./kx -! >/dev/null 2>&1) || true
  sed -i 's/^\(   LOGFILE = \).*/\1C:\\*/' "$work/$v/TROVEK.INI"
done

small=$work/small20k
. "$here/bench/kx_bench_lib.sh"
make_small20k "$small"

dos() { echo "C:$1" | tr '/' '\\'; }
size() { stat -c %s "$(find "$(dirname "$1")" -maxdepth 1 -iname "$(basename "$1").krx")"; }
# median CMD...: the median seconds of measure.
median() { measure "$@" | cut -d" " -f1; }

if [ -d "$corpus/small" ]; then
  echo "## size: $corpus/small ($(find "$corpus/small" -type f | wc -l) files)"
  (cd "$corpus/small" && "$work/new/kx" A -S '!SCHECK=OF' "$(dos "$work/off")" >/dev/null 2>&1)
  (cd "$corpus/small" && "$work/new/kx" A -S "$(dos "$work/on")" >/dev/null 2>&1)
  off=$(size "$work/off")
  on=$(size "$work/on")
  echo "check off: $off bytes; check on: $on bytes; cost: $((on - off)) bytes" \
       "($(awk "BEGIN{printf \"%.3f\", ($on - $off) * 100 / $off}")%)"
fi

echo "## time: 20,000 small files, median of $runs runs"
declare -A t
for v in base new; do
  fresh() { find "$work" -maxdepth 1 -iname "$v.krx" -delete; }
  t[$v.add]=$(cd "$small" && median "$work/$v/kx" A -S "$(dos "$work/$v")")
  mkdir -p "$work/out-$v"
  fresh() { find "$work/out-$v" -mindepth 1 -delete; }
  t[$v.extract]=$(cd "$work/out-$v" && median "$work/$v/kx" XSF "$(dos "$work/$v")")
  diff -rq "$small" "$work/out-$v" >&2
done
for s in add extract; do
  echo "$s: before ${t[base.$s]} s, with the check ${t[new.$s]} s," \
       "ratio $(awk "BEGIN{printf \"%.3f\", ${t[new.$s]} / ${t[base.$s]}}")"
done
