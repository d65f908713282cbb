#!/usr/bin/env bash
# Runs a DOS program and its compressed form in DOSBox and compares what
# they print, write and return.
#   dostest.sh WORK PROG EXPECT_VARIANT MODE [ARGS...]
#   MODE kxexe ARGS: switches for kxexe;  MODE pack ARGS: packtool switches;
#   MODE corrupt ARGS: packtool switches, then a byte of the first chunk is
#   changed and "EXE corrupted" with exit code 3 is expected.
# Needs KXEXE, PACKTOOL and RUNDOS in the environment.
set -euo pipefail
work=$1 prog=$2 want=$3 mode=$4
shift 4
rm -rf "$work"
mkdir -p "$work"
name=$(basename "$prog")
ext=${name##*.}
cp "$prog" "$work/ORIG.$ext"
cp "$prog" "$work/PACKED.$ext"
cd "$work"
case $mode in
  kxexe) "$KXEXE" "$@" "PACKED.$ext" > kxexe.log || { cat kxexe.log; exit 1; } ;;
  pack|corrupt)
    "$PACKTOOL" pack "ORIG.$ext" PACKED.NEW "$@" > /dev/null
    rm -f "PACKED.$ext"
    mv PACKED.NEW PACKED.EXE ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
[ -f PACKED.EXE ] || { echo "no PACKED.EXE made"; cat kxexe.log 2>/dev/null; exit 1; }
got=$("$PACKTOOL" variant PACKED.EXE)
if [ "$got" != "$want" ]; then
  echo "stub variant $got, expected $want"
  exit 1
fi
if [ "$mode" = corrupt ]; then
  "$PACKTOOL" flip PACKED.EXE 80
  set +e
  "$RUNDOS" -q -e el.txt . 'PACKED.EXE B.DAT >OUTB.TXT'
  set -e
  grep -q "^1 3$" el.txt || { echo "exit code:"; cat el.txt; exit 1; }
  grep -q "EXE corrupted" OUTB.TXT || { echo "output:"; cat OUTB.TXT; exit 1; }
  [ ! -f B.DAT ] || { echo "the damaged program ran"; exit 1; }
  exit 0
fi
set +e
"$RUNDOS" -q -e el.txt . "ORIG.$ext A.DAT >OUTA.TXT" 'PACKED.EXE B.DAT >OUTB.TXT'
set -e
grep -q "status ok" el.txt || { echo "DOSBox run incomplete:"; cat el.txt; exit 1; }
codea=$(awk '$1 == 1 { print $2 }' el.txt)
codeb=$(awk '$1 == 2 { print $2 }' el.txt)
[ "$codea" = "$codeb" ] || { echo "exit codes differ: $codea vs $codeb"; exit 1; }
cmp OUTA.TXT OUTB.TXT || { echo "output differs:"; cat OUTA.TXT; echo ---; cat OUTB.TXT; exit 1; }
cmp A.DAT B.DAT || { echo "written files differ"; exit 1; }
[ -s OUTA.TXT ] || { echo "the program printed nothing"; exit 1; }
echo "ok: variant $got, exit code $codea"
