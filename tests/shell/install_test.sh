#!/usr/bin/env bash
# An installed kx comes with complete settings: its first run rewrites
# nothing, its temporary-file location is writable by all, and its log file
# by its group (karvex where there is one, else users), not by all.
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
# The log's group, as the installation chooses it (as root it may give any).
group=
for g in karvex users; do
  if getent group "$g" >/dev/null; then group=$g; break; fi
done
log_is_shared() {
  [ "$(stat -c %a "$log")" = 664 ] || fail "log file is $(stat -c %a "$log"), not 664 ($1)"
  if [ "$(id -u)" = 0 ] && [ -n "$group" ]; then
    [ "$(stat -c %G "$log")" = "$group" ] || fail "log file's group is $(stat -c %G "$log"), not $group ($1)"
  fi
}
log_is_shared "installed"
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
chmod 666 "$log"  # as an earlier installation left it
cmake --install "$build" --prefix "$prefix" --component Unspecified >/dev/null
log_is_shared "reinstalled"
echo "ok"
