#!/usr/bin/env bash
# Time of `kx O` and `kx T` on an archive of the system licence texts (up to
# 40) in 5 versions each (the archive is put back before every run), and the
# size O reaches.
#   bench/maint.sh [BUILD_DIR]      (default build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
kx=$build/shell/kx
work=$(mktemp -d "${TMPDIR:-/tmp}"/kxbench-XXXXXX)
trap 'rm -rf "$work"' EXIT
dos="C:$(echo "$work" | tr 'a-z/' 'A-Z\\')"
cat >"$work/TROVEK.INI" <<INI
[VARIOUS]
   TEMPORARY-FILES = $dos
[KRX-SYSTEM-OPTIONS]
   LOGFILE = $dos\\KRXERROR.LOG
   VIDEO = COLOR
   SWAPPING = ON
   EMS = 4.0+
   XMS = ON
   386+FEATURES = ON
   ADVANCED-NETWORKING = ON
[KRX-GENERAL-OPTIONS]
   COMPRESSION = NORMAL
   OPERATION = BASIC
   RELIABILITY = DETECT
   AUTO-CONVERSION = OFF
   CONVERT-VIRUS-SCAN = OFF
   SMART-SKIPPING = ON
   OUTPUT-INFORMATION = MINIMAL
   SHOW-BANNERS = OFF
   STORE-OS/2-EAS = OFF
   STORE-SYSHID-FILES = ASK
INI
cd "$work"
src=$(ls /usr/share/common-licenses/* | head -40)
for v in 1 2 3 4 5; do
  i=0
  for f in $src; do
    i=$((i + 1))
    { cat "$f"; echo "revision $v of file $i"; } >"F$i.TXT"
    touch -d "2020-01-0$v 12:00" "F$i.TXT"
  done
  "$kx" A -I -TF ARCH "F*.TXT" </dev/null >/dev/null
done
cp ARCH.KRX ORIG.KRX
echo "archive: $(stat -c %s ORIG.KRX) bytes, $(ls F*.TXT | wc -l) files x 5 versions"
hyperfine -w 1 -r 5 -N --prepare "cp $work/ORIG.KRX $work/ARCH.KRX" \
  "$kx O ARCH" "$kx T ARCH"
cp ORIG.KRX ARCH.KRX
"$kx" O ARCH </dev/null >/dev/null || true
echo "after O: $(stat -c %s ARCH.KRX) bytes"
