#!/bin/bash
# Many small files: kx at each method with master 0 only and with masters
# per file type (profiles_bench), against zip -9, 7z -mx9 and zstd -19 with
# a dictionary trained on the same files (the dictionary's size counted).
#   bench/profiles.sh [DIR] [BUILD_DIR]
set -euo pipefail
dir=${1:-/work/corpus/small}
build=${2:-build/release}
here=$(cd "$(dirname "$0")/.." && pwd)
bench="$build/bench/profiles_bench"
[[ -x $bench ]] || bench="$here/$bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" "$dir"
input=$(find "$dir" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
row() { printf '| %s | | | | | %d | %.4f | | %s |\n' "$1" "$2" "$(echo "$2 / $input" | bc -l)" "$3"; }

t0=$(date +%s.%N)
(cd "$dir" && zip -9 -q -r "$work/a.zip" .)
row "zip -9" "$(stat -c %s "$work/a.zip")" "$(echo "$(date +%s.%N) - $t0" | bc | xargs printf '%.1f')"

t0=$(date +%s.%N)
(cd "$dir" && 7z a -mx9 -bd -bso0 -bsp0 "$work/a.7z" . >/dev/null)
row "7z -mx9" "$(stat -c %s "$work/a.7z")" "$(echo "$(date +%s.%N) - $t0" | bc | xargs printf '%.1f')"

t0=$(date +%s.%N)
zstd -q --train -r "$dir" -o "$work/dict" 2>/dev/null
mkdir "$work/z"
zstd -q -19 -D "$work/dict" -r "$dir" --output-dir-flat "$work/z" 2>/dev/null || true
frames=$(find "$work/z" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
dict=$(stat -c %s "$work/dict")
row "zstd -19 + dictionary ($dict bytes counted)" "$((frames + dict))" "$(echo "$(date +%s.%N) - $t0" | bc | xargs printf '%.1f')"
