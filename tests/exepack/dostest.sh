#!/usr/bin/env bash
# Runs a DOS program and its compressed form in DOSBox and compares what
# they print, write and return; the program expanded again by kxexe X too.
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
# kxexe T passes the program and kxexe X restores a runnable one, unless
# it was made unexpandable.
cp PACKED.EXE EXPAND.EXE
set +e
"$KXEXE" T EXPAND.EXE > test.log; trc=$?
"$KXEXE" X -B- EXPAND.EXE > expand.log; xrc=$?
set -e
key=$(od -An -tu1 -j 34 -N1 PACKED.EXE | tr -d ' ')
runs=("ORIG.$ext A.DAT >OUTA.TXT" 'PACKED.EXE B.DAT >OUTB.TXT')
if [ "$key" = 0 ]; then
  [ $trc = 0 ] && grep -q "Tested   EXPAND.EXE    OK" test.log || { echo "kxexe T failed:"; cat test.log; exit 1; }
  [ $xrc = 0 ] || { echo "kxexe X failed:"; cat expand.log; exit 1; }
  if [ "$ext" = COM ]; then
    cmp "ORIG.$ext" EXPAND.COM || { echo "expanded .COM differs from the original"; exit 1; }
  fi
  runs+=("EXPAND.$ext C.DAT >OUTC.TXT")
else
  [ $trc = 1 ] && grep -q 'is unexpandable' test.log && grep -q "Tested   EXPAND.EXE" test.log ||
    { echo "kxexe T of an unexpandable program:"; cat test.log; exit 1; }
  [ $xrc = 1 ] && cmp PACKED.EXE EXPAND.EXE || { echo "kxexe X of an unexpandable program:"; cat expand.log; exit 1; }
fi
set +e
"$RUNDOS" -q -e el.txt . "${runs[@]}"
set -e
grep -q "status ok" el.txt || { echo "DOSBox run incomplete:"; cat el.txt; exit 1; }
codea=$(awk '$1 == 1 { print $2 }' el.txt)
codeb=$(awk '$1 == 2 { print $2 }' el.txt)
[ "$codea" = "$codeb" ] || { echo "exit codes differ: $codea vs $codeb"; exit 1; }
cmp OUTA.TXT OUTB.TXT || { echo "output differs:"; cat OUTA.TXT; echo ---; cat OUTB.TXT; exit 1; }
if [ -f A.DAT ] || [ -f B.DAT ]; then cmp A.DAT B.DAT || { echo "written files differ"; exit 1; }; fi
[ -s OUTA.TXT ] || { echo "the program printed nothing"; exit 1; }
if [ "$key" = 0 ]; then
  codec=$(awk '$1 == 3 { print $2 }' el.txt)
  [ "$codea" = "$codec" ] || { echo "expanded program: exit code $codec, expected $codea"; exit 1; }
  cmp OUTA.TXT OUTC.TXT || { echo "expanded program's output differs"; exit 1; }
  if [ -f A.DAT ] || [ -f C.DAT ]; then cmp A.DAT C.DAT || { echo "expanded program wrote another file"; exit 1; }; fi
fi
echo "ok: variant $got, exit code $codea"
