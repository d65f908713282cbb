#!/usr/bin/env bash
# The main job on a real example: builds kx, then runs it on a generated tree
# in a scratch directory (kept under out/demo so you can look at it).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" release
kx=$top/build/release/shell/kx
work=$top/out/demo
rm -rf "$work" && mkdir -p "$work/tree/docs" "$work/tree/src"
cd "$work"
# A small real tree: the project's own sources and docs.
cp "$top"/README.md tree/docs/
cp "$top"/scripts/*.sh tree/src/
echo "== kx -?"
"$kx" -? || true
