#!/usr/bin/env bash
# Terminal tests of kx's per-file prompts in tmux: keys typed at the
# overwrite dialogue and at the include questions of add and list.
#   tmux_prompts.sh KX HARNESS CASE
# Exit 77: kx does not run commands yet (skipped).
set -euo pipefail
kx_built=$1
source "$2"
case_name=$3

krx_tmux_scratch kxprompt "$kx_built"
# A first run (no terminal) writes the settings beside the program; the
# work directory gets its own copy with the log there.
printf '\033\n' | setsid -w "$kx" -! >/dev/null 2>&1
sed 's/^\(   LOGFILE = \).*/\1C:\\*/' "$root/bin/TROVEK.INI" > TROVEK.INI

probe=$(setsid -w "$kx" L PROBE </dev/null 2>&1 || true)
if grep -aqF "unknown command L" <<<"$probe"; then
  echo "kx does not run commands yet" >&2
  exit 77
fi

cat > "$root/run.sh" <<'RUN'
#!/bin/sh
"$KX" "$@"
echo $? > "$KX_STATUS.tmp" && mv "$KX_STATUS.tmp" "$KX_STATUS"
RUN
chmod +x "$root/run.sh"
start_kx() {
  rm -f "$root/status"
  krx_tmux kill-server 2>/dev/null || true
  krx_tmux_start 100 30 env TERM=xterm KX="$kx" KX_STATUS="$root/status" "$root/run.sh" "$@"
}
expect_exit() {
  local tries=0
  while [ ! -f "$root/status" ] && [ $tries -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  [ -f "$root/status" ] || krx_fail "kx did not end"
  local status
  status=$(cat "$root/status")
  [ "$status" = "$1" ] || krx_fail "exit status $status, expected $1"
}
ready() { krx_tmux_wait "$1" || krx_fail "${2:-no '$1'}"; sleep 0.3; }
plain() { setsid -w "$kx" "$@" </dev/null >/dev/null 2>&1; }

printf 'one\n' > ONE.TXT
printf 'two\n' > TWO.TXT
plain A ARCH ONE.TXT TWO.TXT

case $case_name in
  overwrite)
    mkdir OUT
    printf 'mine\n' > OUT/ONE.TXT
    printf 'mine\n' > OUT/TWO.TXT
    start_kx E ARCH '#OUT'
    ready "Overwrite file" "no overwrite dialogue"
    krx_tmux_keys n  # keep the first
    sleep 0.5
    ready "Overwrite file" "no dialogue for the second file"
    krx_tmux_keys y
    expect_exit 0
    got=$(cat OUT/ONE.TXT OUT/TWO.TXT | tr '\n' ' ')
    case $got in
      "mine two "|"one mine ") ;;
      *) krx_fail "files after No and Yes: $got" ;;
    esac
    ;;
  overwrite-always)
    mkdir OUT
    printf 'mine\n' > OUT/ONE.TXT
    printf 'mine\n' > OUT/TWO.TXT
    start_kx E ARCH '#OUT'
    ready "Overwrite file" "no overwrite dialogue"
    krx_tmux_keys a
    expect_exit 0
    [ "$(cat OUT/ONE.TXT OUT/TWO.TXT | tr '\n' ' ')" = "one two " ] || krx_fail "Always did not overwrite both"
    ;;
  include-add)
    printf 'three\n' > THREE.TXT
    printf 'four\n' > FOUR.TXT
    start_kx A NEW '*.TXT' '!QUERY'
    ready "Include file" "no include question"
    krx_tmux_keys n
    sleep 0.5
    krx_tmux_keys o  # no more files
    expect_exit 0
    count=$(setsid -w "$kx" L NEW </dev/null 2>/dev/null | grep -c '\.TXT' || true)
    [ "$count" -le 1 ] || krx_fail "No and No-more-files still added $count lines of files"
    ;;
  include-list)
    start_kx L ARCH '!QUERY'
    ready "Include file" "no include question"
    krx_tmux_keys a  # all files
    expect_exit 0
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
