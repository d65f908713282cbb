#!/usr/bin/env bash
# What the built-in master gains on small files: total compressed size of up
# to N files per folder of the corpus with master 0 against master 1.
#   bench/engine/master_gain.sh KXSTREAM [CORPUS_DIR] [N] [METHOD]
set -euo pipefail
kxs=$1
corpus=${2:-/work/corpus}
n=${3:-60}
method=${4:-4}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '| folder | files | bytes | master 1 | master 0 | gain |\n|---|---:|---:|---:|---:|---:|\n'
for dir in "$corpus"/small/* "$corpus"/dos/*; do
  [ -d "$dir" ] || continue
  files=$(find "$dir" -type f -size -20k | sort | head -n "$n" || true)
  [ -n "$files" ] || continue
  count=0 bytes=0 s1=0 s0=0
  while IFS= read -r f; do
    (cd "$tmp" && "$kxs" c "$method" 1 "$f" "$tmp/a" >/dev/null && "$kxs" c "$method" 0 "$f" "$tmp/b" >/dev/null)
    count=$((count + 1))
    bytes=$((bytes + $(stat -c %s "$f")))
    s1=$((s1 + $(stat -c %s "$tmp/a")))
    s0=$((s0 + $(stat -c %s "$tmp/b")))
  done <<< "$files"
  printf '| %s | %d | %d | %d | %d | %.1f%% |\n' "${dir#$corpus/}" "$count" "$bytes" "$s1" "$s0" \
    "$(echo "100 * ($s1 - $s0) / $s1" | bc -l)"
done
