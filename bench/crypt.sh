#!/usr/bin/env bash
# Throughput of kcrypt against openssl (triple DES, CBC) and gpg (symmetric,
# its defaults) on the same archive in the same run.
#   bench/crypt.sh [KCRYPT] [SIZE_MB]
# KCRYPT defaults to build/release/crypt/kcrypt, SIZE_MB to 100. Prints MB/s
# (1 MB = 10^6 bytes) for each run; the work directory is removed afterwards.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kcrypt=$(realpath "${1:-$top/build/release/crypt/kcrypt}")
mb=${2:-100}
work=$(mktemp -d "${TMPDIR:-/tmp}/kcrypt-bench.XXXXXX")
export GNUPGHOME=$work/gnupg
cleanup() {
  gpgconf --kill gpg-agent >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$GNUPGHOME"
cd "$work"
bytes=$((mb * 1000000))
{ printf 'KRX\032'; head -c $((bytes - 4)) /dev/urandom; } > BENCH.KRX
cp BENCH.KRX plain.bin
pass=bench-password-1

run() {  # run NAME COMMAND...: times one command and prints its rate
  local name=$1; shift
  sync
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s%N)
  awk -v n="$name" -v b="$bytes" -v ns=$((t1 - t0)) \
    'BEGIN { printf "%-34s %8.2f s %9.1f MB/s\n", n, ns / 1e9, b / 1e6 / (ns / 1e9) }'
}

echo "file: $mb MB, kcrypt: $kcrypt"
run "kcrypt C  (standard, encrypt)" "$kcrypt" C BENCH "$pass"
rm BENCH.KRX
run "kcrypt D  (standard, decrypt)" "$kcrypt" D BENCH "$pass"
cmp -s BENCH.KRX plain.bin || { echo "standard round trip differs" >&2; exit 1; }
run "kcrypt CF (faster, encrypt)" "$kcrypt" CF BENCH "$pass"
rm BENCH.KRX
run "kcrypt D  (faster, decrypt)" "$kcrypt" D BENCH "$pass"
cmp -s BENCH.KRX plain.bin || { echo "faster round trip differs" >&2; exit 1; }
run "openssl enc -des-ede3-cbc" openssl enc -des-ede3-cbc -pbkdf2 -pass "pass:$pass" -in plain.bin -out o.enc
run "openssl enc -d -des-ede3-cbc" openssl enc -d -des-ede3-cbc -pbkdf2 -pass "pass:$pass" -in o.enc -out o.dec
cmp -s o.dec plain.bin || { echo "openssl round trip differs" >&2; exit 1; }
gpgopts=(--batch --yes --pinentry-mode loopback --passphrase "$pass")
run "gpg --symmetric" gpg "${gpgopts[@]}" --symmetric -o g.gpg plain.bin
run "gpg --decrypt" gpg "${gpgopts[@]}" --decrypt -o g.dec g.gpg
cmp -s g.dec plain.bin || { echo "gpg round trip differs" >&2; exit 1; }
