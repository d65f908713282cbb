#!/usr/bin/env bash
# An installed kx comes with complete settings: its first run rewrites
# nothing, and its log file and temporary-file location are writable by all.
#   install_test.sh BUILD-DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}"/kxinstall-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" --component Unspecified >/dev/null
kx=$prefix/bin/kx
ini=$prefix/bin/TROVEK.INI
log=$prefix/var/log/karvex/KRXERROR.LOG
[ -x "$kx" ] || fail "no kx"
[ -f "$ini" ] || fail "no TROVEK.INI beside kx"
[ "$(grep -c ' = ' "$ini")" = 18 ] || fail "TROVEK.INI is not complete"
grep -qF "   TEMPORARY-FILES = C:\\TMP" "$ini" || fail "temporary files not in /tmp"
[ "$(stat -c %a "$log")" = 666 ] || fail "log file not writable by all users"
[ "$(stat -c %a "$ini")" = 644 ] || fail "TROVEK.INI not readable by all users"

before_ini=$(md5sum < "$ini")
before_kx=$(md5sum < "$kx")
mkdir "$prefix/work"
cd "$prefix/work"
printf '\033\n' | env -u KRX_PATH PATH=/usr/bin:/bin setsid -w "$kx" -! >/dev/null 2>&1 ||
  fail "kx -! failed"
[ "$(md5sum < "$ini")" = "$before_ini" ] || fail "the first run rewrote TROVEK.INI"
[ "$(md5sum < "$kx")" = "$before_kx" ] || fail "the first run rewrote kx"
status=0
env -u KRX_PATH PATH=/usr/bin:/bin setsid -w "$kx" Q ARCH >/dev/null 2>&1 || status=$?
[ $status = 120 ] || fail "kx Q ARCH ended with $status"
grep -qF "FATAL ERROR 120: unknown command Q" "$log" || fail "nothing logged to $log"
# An upgrade keeps the users' settings.
sed -i 's/COMPRESSION = NORMAL/COMPRESSION = TIGHT/' "$ini"
cmake --install "$build" --prefix "$prefix" --component Unspecified >/dev/null
grep -qF "   COMPRESSION = TIGHT" "$ini" || fail "reinstalling replaced TROVEK.INI"
[ "$(stat -c %a "$log")" = 666 ] || fail "log file not writable after reinstalling"
echo "ok"
