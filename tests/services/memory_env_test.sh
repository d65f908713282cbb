#!/usr/bin/env bash
# The memory variables as kx's banner reports them: memory_env_test.sh KX
set -u
kx=$1
work=$(mktemp -d "${TMPDIR:-/tmp}"/krx-memenv-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

banner() { env KRX_NOINI=ON "$@" "$kx" q 2>&1 | grep -m1 '^ \['; }
check() {
  local want=$1 line
  shift
  line=$(banner "$@")
  [[ $line == *"$want"* ]] || { echo "FAIL: $* -> '$line', expected $want" >&2; exit 1; }
}
reject() {
  local unwanted=$1 line
  shift
  line=$(banner "$@")
  [[ $line != *"$unwanted"* ]] || { echo "FAIL: $* -> '$line' shows $unwanted" >&2; exit 1; }
}

check "EMS 4.0,XMS"
reject "EMS" KRX_MAX_EMS=0
reject "XMS" KRX_MAX_XMS=0
check "UMA" KRX_MAX_UMB=64
# Raw extended memory only when no driver may be used.
reject "RawExt" KRX_RAW_EXT=1024
check "RawExt" KRX_MAX_EMS=0 KRX_MAX_XMS=0 KRX_MAX_UMB=0 KRX_RAW_EXT=1024
# Nothing is left behind: no swap or temporary files.
[ -z "$(ls -A)" ] || { echo "FAIL: files left: $(ls -A)" >&2; exit 1; }
exit 0
