#!/usr/bin/env bash
# Compressed sizes of the DOS test programs: kxexe (self-checking and not)
# against the input and against gzip -9 and xz -9 of the same load image.
#   bench/exepack-sizes.sh [BUILD_DIR]   (default build/release; builds nothing)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
kxexe=$build/exepack/kxexe
progs=$build/tests/exepack/progs
[ -x "$kxexe" ] && [ -d "$progs" ] || { echo "build kxexe and exepack_dos_programs in $build first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }

printf '%-12s %8s %8s %8s %6s %8s %6s %8s %8s %8s\n' program input image kxexe '%' 'kxexe-S-' '%' 'gzip-9' 'xz-9' 'ms'
for p in "$progs"/*; do
  name=$(basename "$p")
  size=$(stat -c %s "$p")
  case $name in
    *.COM) cp "$p" "$work/image" ;;
    *) last=$(u16 "$p" 2); pages=$(u16 "$p" 4); hdr=$(u16 "$p" 8)
       end=$((pages * 512 - (last ? 512 - last : 0)))
       tail -c +$((hdr * 16 + 1)) "$p" | head -c $((end - hdr * 16)) > "$work/image" ;;
  esac
  image=$(stat -c %s "$work/image")
  gz=$(gzip -9 -c "$work/image" | wc -c)
  xzs=$(xz -9 -c "$work/image" | wc -c)
  sizes=()
  ms=0
  for sw in -S+ -S-; do
    rm -rf "$work/d"; mkdir "$work/d"; cp "$p" "$work/d/$name"
    t0=$(date +%s%N)
    (cd "$work/d" && "$kxexe" -B- $sw "$name" > /dev/null) || true
    t1=$(date +%s%N)
    [ "$sw" = -S+ ] && ms=$(( (t1 - t0) / 1000000 ))
    sizes+=("$(stat -c %s "$work/d/${name%.*}.EXE")")
  done
  printf '%-12s %8d %8d %8d %5d%% %8d %5d%% %8d %8d %8d\n' "$name" "$size" "$image" \
    "${sizes[0]}" $((sizes[0] * 100 / size)) "${sizes[1]}" $((sizes[1] * 100 / size)) "$gz" "$xzs" "$ms"
done
