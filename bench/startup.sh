#!/usr/bin/env bash
# Start-up cost of kx: the help screen, the directory probe, and reading the
# settings (a command word that ends the run at once, and the configuration
# menu left with Escape), each in a scratch directory with its own copy of kx.
#   bench/startup.sh [KX] [RUNS]
# KX defaults to build/release/shell/kx, RUNS to 30. Uses hyperfine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kx_built=$(realpath "${1:-$top/build/release/shell/kx}")
runs=${2:-30}
work=$(mktemp -d "${TMPDIR:-/tmp}/kx-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/empty" "$work/full"
cp "$kx_built" "$work/bin/kx"
kx=$work/bin/kx
touch "$work/full/a.txt"
printf '\033\n' > "$work/escape"
# The first run writes the settings; the runs measured find them in place.
setsid -w "$kx" -! < "$work/escape" > /dev/null 2>&1
cd "$work/full"
# -i: the probe of an empty directory and the unknown command end non-zero.
hyperfine -N -i --warmup 3 --runs "$runs" --style basic \
  --command-name "kx -?" "$kx -?" \
  --command-name "kx ~* (empty)" "sh -c 'cd $work/empty && exec $kx ~*'" \
  --command-name "kx ~* (entries)" "$kx ~*" \
  --command-name "kx L ARCH (settings, banner, fatal 120)" "sh -c 'exec $kx L ARCH > /dev/null'" \
  --command-name "kx -! + Escape" "sh -c 'setsid -w $kx -! < $work/escape > /dev/null 2>&1'"
