#!/bin/sh
# kxstream_cli.sh KXSTREAM SAMPLE: drives kxstream as outside checks do.
set -eu
kxs=$1
sample=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

# The built-in master: 49,152 bytes with checksum 7765 (1E55).
sum=$("$kxs" master0 m0.bin | tail -n 1)
[ "$sum" = 1E55 ] || fail "master0 checksum $sum"
[ "$(wc -c < m0.bin)" -eq 49152 ] || fail "master0 size"

# A master file is cut to a multiple of 512 bytes.
head -c 1500 m0.bin > fm.bin
cat "$sample" "$sample" "$sample" > in.txt
for master in 0 1 fm.bin; do
  for method in 1 2 3 4 5 21 24 30 37 43 80; do
    c=$("$kxs" c $method $master in.txt s.bin | tail -n 1)
    d=$("$kxs" d $method $master 100000000 s.bin out.txt | tail -n 1)
    cmp -s in.txt out.txt || fail "round trip method $method master $master"
    [ "$c" = "$d" ] || fail "checksums $c and $d, method $method master $master"
  done
done
# At most LENGTH bytes.
"$kxs" c 3 0 in.txt s.bin > /dev/null
"$kxs" d 3 0 100 s.bin out.txt > /dev/null
[ "$(wc -c < out.txt)" -eq 100 ] || fail "length cut"
# Empty input: the stream is 00 00.
: > empty
"$kxs" c 4 1 empty s.bin > /dev/null
[ "$(od -An -tx1 s.bin | tr -d ' \n')" = 0000 ] || fail "empty stream"

# Bad input: exit code 1 with a message.
for args in "c 6 0 in.txt s.bin" "d 50 0 10 s.bin o" "c 3 nosuch in.txt s.bin" \
            "c 3 0 nosuch s.bin" "d 3 0 notanumber s.bin o" "x" "c 3 0 in.txt"; do
  if "$kxs" $args > /dev/null 2> err; then fail "accepted: $args"; fi
  rc=0; "$kxs" $args > /dev/null 2>&1 || rc=$?
  [ $rc -eq 1 ] || fail "exit $rc for: $args"
  [ -s err ] || fail "no message for: $args"
done
echo "kxstream checks passed"
