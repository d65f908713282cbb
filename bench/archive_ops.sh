#!/usr/bin/env bash
# kx against its peers on whole trees, in one run: add against zip -9 -r and
# 7z, extract against unzip, 7z x and tar -x of a zstd tar, the test command
# against zstd -t of the same data compressed with zstd -3. Data sets:
# generated trees of 1,000, 20,000 and 100,000 text files (log-uniform
# 40 B - 16 KB, 100 to a folder) and one generated file mix of
# KRX_BENCH_MIX_MB megabytes (default 500). Each step runs KRX_BENCH_RUNS
# times (default 3); the tables show medians as ratios kx / peer (below 1:
# kx is faster) and the seconds and peak memory behind them. With BASE_KX,
# that build runs the same steps in the same run and gets rows of its own.
# Every extracted tree is compared with its source.
#   bench/archive_ops.sh [KX] [BASE_KX]
#   KRX_BENCH_SETS="1k 20k 100k mix" limits the data sets.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
kx_built=$(realpath "${1:-$here/build/release/shell/kx}")
base_built=${2:+$(realpath "$2")}
runs=${KRX_BENCH_RUNS:-3}
mix_mb=${KRX_BENCH_MIX_MB:-500}
sets=${KRX_BENCH_SETS:-1k 20k 100k mix}
work=$(mktemp -d "${TMPDIR:-/tmp}"/kxops-XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$here/bench/kx_bench_lib.sh"
dos() { echo "C:$1" | tr '/' '\\'; }
# One clock for the whole run, so that the archives of both builds compare.
export KRX_NOW=$(date +%s)

# Each kx with its settings file beside it (a first run writes it).
variants=new
[ -n "$base_built" ] && variants="base new"
for v in $variants; do
  mkdir -p "$work/$v"
  if [ "$v" = base ]; then cp "$base_built" "$work/$v/kx"; else cp "$kx_built" "$work/$v/kx"; fi
  (cd "$work/$v" && printf '\033\n' | setsid -w ./kx -! >/dev/null 2>&1) || true
  sed -i 's/^\(   LOGFILE = \).*/\1C:\\*/' "$work/$v/TROVEK.INI"
done

declare -A t m
# step KEY CMD...: median seconds and peak KiB of CMD into t[KEY], m[KEY].
step() {
  local key=$1 r
  shift
  r=$(measure "$@")
  t[$key]=${r% *}
  m[$key]=${r#* }
}
ratio() { awk "BEGIN{ if ($2 > 0) printf \"%.2f\", $1 / $2; else print \"-\" }"; }

for set in $sets; do
  src=$work/src-$set
  case $set in
    1k) make_tree "$src" 1000 ;;
    20k) make_tree "$src" 20000 ;;
    100k) make_tree "$src" 100000 ;;
    mix) mkdir -p "$src" && make_mix "$src/mix.bin" "$mix_mb" ;;
    *) echo "unknown set $set" >&2; exit 2 ;;
  esac
  out=$work/out
  mkdir -p "$out"
  fresh() { find "$out" -mindepth 1 -delete; }

  fresh() { rm -f "$work/a.zip"; }
  step zip.add bash -c "cd '$src' && zip -9 -q -r '$work/a.zip' ."
  fresh() { find "$out" -mindepth 1 -delete; }
  step zip.x unzip -q "$work/a.zip" -d "$out"

  fresh() { rm -f "$work/a.7z"; }
  step 7z.add bash -c "cd '$src' && 7z a -bd -bso0 -bsp0 '$work/a.7z' . >/dev/null"
  fresh() { find "$out" -mindepth 1 -delete; }
  step 7z.x 7z x -bd -bso0 -bsp0 "-o$out" "$work/a.7z"

  fresh() { rm -f "$work/a.tar.zst"; }
  step zst.add bash -c "tar -C '$src' -cf - . | zstd -3 -q -o '$work/a.tar.zst'"
  fresh() { find "$out" -mindepth 1 -delete; }
  step zst.x tar -C "$out" --zstd -xf "$work/a.tar.zst"
  fresh() { :; }
  step zst.t zstd -t -q "$work/a.tar.zst"

  for v in $variants; do
    kx=$work/$v/kx
    fresh() { find "$work" -maxdepth 1 -iname 'k.krx' -delete; }
    step "$v.add" bash -c "cd '$src' && '$kx' A -S '$(dos "$work/k")'"
    fresh() { find "$out" -mindepth 1 -delete; }
    step "$v.x" bash -c "cd '$out' && '$kx' XSF '$(dos "$work/k")'"
    diff -rq "$src" "$out" >&2
    fresh() { :; }
    step "$v.t" "$kx" T "$(dos "$work/k")"
    cp "$(find "$work" -maxdepth 1 -iname 'k.krx')" "$work/$v-$set.krx"
  done
  if [ -n "$base_built" ]; then
    if cmp -s "$work/base-$set.krx" "$work/new-$set.krx"; then same=identical; else same=DIFFERENT; fi
  fi

  files=$(find "$src" -type f | wc -l)
  bytes=$(du -sb "$src" | cut -f1)
  echo "## $set: $files files, $bytes bytes, median of $runs runs${same:+; base and new archives $same}"
  printf '| %-5s | %8s | %7s | %8s | %8s | %8s | %8s | %8s | %8s |\n' kx "add/zip" "add/7z" "x/unzip" "x/7z" "x/tar" "T/zstd" "add MB" "x MB"
  printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' ------- ---------- --------- ---------- ---------- ---------- ---------- ---------- ----------
  for v in $variants; do
    printf '| %-5s | %8s | %7s | %8s | %8s | %8s | %8s | %8d | %8d |\n' "$v" \
      "$(ratio "${t[$v.add]}" "${t[zip.add]}")" "$(ratio "${t[$v.add]}" "${t[7z.add]}")" \
      "$(ratio "${t[$v.x]}" "${t[zip.x]}")" "$(ratio "${t[$v.x]}" "${t[7z.x]}")" \
      "$(ratio "${t[$v.x]}" "${t[zst.x]}")" "$(ratio "${t[$v.t]}" "${t[zst.t]}")" \
      $((m[$v.add] / 1024)) $((m[$v.x] / 1024))
  done
  echo "seconds: zip ${t[zip.add]} unzip ${t[zip.x]} 7z ${t[7z.add]}/${t[7z.x]}" \
       "tar+zstd ${t[zst.add]}/${t[zst.x]} zstd -t ${t[zst.t]}" \
       "$(for v in $variants; do printf '%s add %s x %s T %s; ' "$v" "${t[$v.add]}" "${t[$v.x]}" "${t[$v.t]}"; done)"
  echo "sizes: zip $(stat -c %s "$work/a.zip") 7z $(stat -c %s "$work/a.7z") tar.zst $(stat -c %s "$work/a.tar.zst")" \
       "kx $(stat -c %s "$work/new-$set.krx")"
  echo
  rm -rf "$src" "$work"/*.krx "$work"/a.*
done
