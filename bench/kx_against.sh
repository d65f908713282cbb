#!/bin/bash
# One kx against another (an older build, say) on the same data: add of
# 20,000 small files into a new archive, and extract of them into an empty
# directory. The two run by turns, so that a busy machine slows both alike;
# the table shows each one's median wall and CPU seconds and the ratio of
# the medians (new / old). Build the older kx in a worktree of its own:
#   git worktree add ../kx-old COMMIT && (cd ../kx-old && scripts/build.sh release)
#   bench/kx_against.sh ../kx-old/build/release/shell/kx [NEW_KX]
# KRX_BENCH_RUNS runs of each (default 11).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
old_built=$(realpath "$1")
new_built=$(realpath "${2:-$here/build/release/shell/kx}")
work=$(mktemp -d "${TMPDIR:-/tmp}"/kxagainst-XXXXXX)
trap 'rm -rf "$work"' EXIT

. "$here/bench/kx_bench_lib.sh"
old=$(krx_bench_kx "$old_built" "$work/old")
new=$(krx_bench_kx "$new_built" "$work/new")
make_small20k "$work/small"
mkdir -p "$work/out"
arch=$(echo "C:$work/A" | tr '/' '\\')
runs=${KRX_BENCH_RUNS:-11}

TIMEFORMAT='%3R %3U %3S'  # wall, user and system seconds of each run
median() { sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }
# step NAME DIR FRESH ARGS...: runs FRESH, then kx ARGS in DIR, by turns.
step() {
  local name=$1 dir=$2 fresh=$3 k
  shift 3
  : > "$work/old.t"; : > "$work/new.t"
  for _ in $(seq "$runs"); do
    for k in old new; do
      eval "$fresh"
      { time (cd "$dir" && "$work/$k/kx" "$@" >/dev/null 2>&1); } 2>> "$work/$k.t" ||
        { echo "failed: $k $*" >&2; exit 1; }
    done
  done
  local ow nw oc nc
  ow=$(cut -d' ' -f1 "$work/old.t" | median); nw=$(cut -d' ' -f1 "$work/new.t" | median)
  oc=$(awk '{printf "%.3f\n", $2 + $3}' "$work/old.t" | median)
  nc=$(awk '{printf "%.3f\n", $2 + $3}' "$work/new.t" | median)
  printf '| %-34s | %8s | %8s | %6s | %8s | %8s | %6s |\n' "$name" "$ow" "$nw" \
    "$(awk -v a="$nw" -v b="$ow" 'BEGIN {printf "%.3f", a / b}')" "$oc" "$nc" \
    "$(awk -v a="$nc" -v b="$oc" 'BEGIN {printf "%.3f", a / b}')"
}

echo "old: $old_built"
echo "new: $new_built ($runs runs each, by turns)"
printf '| %-34s | %8s | %8s | %6s | %8s | %8s | %6s |\n' step "old wall" "new wall" ratio "old cpu" "new cpu" ratio
printf '|%s|%s|%s|%s|%s|%s|%s|\n' ------------------------------------ ---------- ---------- -------- ---------- ---------- --------
step "add -S, 20,000 small files" "$work/small" "rm -f '$work/A.KRX'" A -S "$arch"
step "extract XSF, 20,000 small files" "$work/out" "find '$work/out' -mindepth 1 -delete" XSF "$arch"
diff -rq "$work/small" "$work/out" | head -3 >&2 || true
