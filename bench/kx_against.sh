#!/bin/bash
# One kx against another (an older build, say) on the same data: add of
# 20,000 small files into a new archive and extract of them into an empty
# directory, timed with hyperfine; the Relative column is the ratio. Build
# the older kx in a worktree of its own:
#   git worktree add ../kx-old COMMIT && (cd ../kx-old && scripts/build.sh release)
#   bench/kx_against.sh ../kx-old/build/release/shell/kx [NEW_KX]
# KRX_BENCH_RUNS runs per command (default 10).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
old_built=$(realpath "$1")
new_built=$(realpath "${2:-$here/build/release/shell/kx}")
work=$(mktemp -d "${TMPDIR:-/tmp}"/kxagainst-XXXXXX)
trap 'rm -rf "$work"' EXIT
command -v hyperfine >/dev/null || { echo "hyperfine is needed" >&2; exit 1; }

. "$here/bench/small_files.sh"
old=$(krx_bench_kx "$old_built" "$work/old")
new=$(krx_bench_kx "$new_built" "$work/new")
krx_small_files "$work/small"
mkdir -p "$work/out"
arch="'$(echo "C:$work/A" | tr '/' '\\')'"
runs=${KRX_BENCH_RUNS:-10}

echo "## add -S of 20,000 small files (old: $old_built)"
(cd "$work/small" && hyperfine -r "$runs" -w 1 --style none --prepare "rm -f '$work/A.KRX'" \
  --export-markdown "$work/add.md" -n old "$old A -S $arch" -n new "$new A -S $arch" >/dev/null)
cat "$work/add.md"
echo
echo "## extract XSF of them into an empty directory"
(cd "$work/small" && eval "$new A -S $arch" >/dev/null)
(cd "$work/out" && hyperfine -r "$runs" -w 1 --style none --prepare "find '$work/out' -mindepth 1 -delete" \
  --export-markdown "$work/extract.md" -n old "$old XSF $arch" -n new "$new XSF $arch" >/dev/null)
cat "$work/extract.md"
diff -rq "$work/small" "$work/out" | head -3 >&2 || true
