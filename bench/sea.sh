#!/usr/bin/env bash
# Self-extracting archives against zip: the size of a self-extracting
# archive of a tree (DOS.SEA and the native HOST.SEA module) against zip -9
# of the same files, and the native module's extraction time against unzip.
#   bench/sea.sh [BUILD_DIR] [TREE]
# TREE defaults to the corpus's mixed set when bench/corpus/mixed exists
# (../shared/bench/make-corpus.sh builds it), else to a mix made here of
# /usr/share/doc texts and /usr/bin programs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
runs=${KRX_BENCH_RUNS:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}"/kxsea-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$top/bench/kx_bench_lib.sh"
tree=${2:-}
if [ -z "$tree" ] && [ -d "$top/bench/corpus/mixed" ]; then tree=$top/bench/corpus/mixed; fi
if [ -z "$tree" ]; then
  tree=$work/mix
  mkdir -p "$tree/doc" "$tree/bin"
  find /usr/share/doc -type f -size -200k | sort | sed -n 1,400p | while read -r f; do
    cp "$f" "$tree/doc/$(echo "$f" | md5sum | cut -c1-8)-$(basename "$f")"; done
  for p in bash tar gzip cmake; do cp "$(command -v $p)" "$tree/bin/" 2>/dev/null || true; done
fi
export PATH=$build/shell:$build/sea:$PATH KRX_NOINI=ON TMP=$work/tmp
mkdir -p "$work/tmp" "$work/src" && cp -r "$tree"/. "$work/src/"
cd "$work"
printf '[VARIOUS]\r\n   TEMPORARY-FILES = C:%s\r\n' "$(echo "$work/tmp" | tr / '\\')" > TROVEK.INI
kx AS T 'src\*.*' > /dev/null
(cd src && zip -9 -q -r ../T.zip .)
krxsea T > /dev/null && mv T.EXE DOS.EXE
krxsea -sHOST T > /dev/null && mv T.EXE HOST.EXE
files=$(find src -type f | wc -l)
bytes=$(du -sb src | cut -f1)
size() { stat -c %s "$1"; }
fresh() { rm -rf "$work/out" && mkdir -p "$work/out"; }
native=$(cd "$work/out" 2>/dev/null || mkdir -p "$work/out"; measure sh -c "cd '$work/out' && '$work/HOST.EXE' -o ." )
unz=$(measure sh -c "cd '$work/out' && unzip -q -o '$work/T.zip'")
echo "tree: $files files, $bytes bytes ($tree)"
echo
echo "| what | bytes | vs zip -9 |"
echo "|---|---:|---:|"
z=$(size T.zip)
for f in T.KRX DOS.EXE HOST.EXE T.zip; do
  echo "| $f | $(size $f) | $(awk -v a="$(size $f)" -v b="$z" 'BEGIN { printf "%.3f", a / b }') |"
done
echo "| DOS.SEA (module) | $(size "$build/sea/DOS.SEA") | |"
echo "| HOST.SEA (module) | $(size "$build/sea/HOST.SEA") | |"
echo
echo "| extraction | seconds (median of $runs) | peak KiB |"
echo "|---|---:|---:|"
echo "| HOST.EXE -o . | ${native% *} | ${native#* } |"
echo "| unzip -q -o | ${unz% *} | ${unz#* } |"
