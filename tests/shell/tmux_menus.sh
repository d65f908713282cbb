#!/usr/bin/env bash
# Terminal tests of kx's banner, start menu and configuration menu in tmux.
#   tmux_menus.sh KX HARNESS CASE
set -euo pipefail
kx_built=$1
source "$2"
case_name=$3

krx_tmux_scratch kxtmux "$kx_built"
ini=$root/bin/TROVEK.INI
# A first run (no terminal) writes the settings beside the program.
printf '\033\n' | setsid -w "$kx" -! >/dev/null 2>&1
[ -f "$ini" ] || { echo "no TROVEK.INI after the first run" >&2; exit 1; }

E=$'\033'
inode() { stat -c %i "$1"; }
# kx runs under a small wrapper that records its exit status, so the
# status is known however late the terminal notices the end.
cat > "$root/run.sh" <<'RUN'
#!/bin/sh
"$KX" "$@"
echo $? > "$KX_STATUS.tmp" && mv "$KX_STATUS.tmp" "$KX_STATUS"
RUN
chmod +x "$root/run.sh"
start_kx() {  # start_kx COLS ROWS [VAR=value...] [-- ARGS...]
  local cols=$1 rows=$2
  shift 2
  local envs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do envs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  rm -f "$root/status"
  krx_tmux kill-server 2>/dev/null || true
  krx_tmux_start "$cols" "$rows" env TERM=xterm KX="$kx" KX_STATUS="$root/status" \
    "${envs[@]}" "$root/run.sh" "$@"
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
# Waits for TEXT, then a moment for kx to be reading keys.
ready() { krx_tmux_wait "$1" || krx_fail "${2:-no '$1'}"; sleep 0.3; }
has_sgr() {  # has_sgr SGR TEXT: TEXT follows the colour SGR on the screen
  local tries=0
  until krx_tmux_capture -e | grep -qF -- "${E}[$1m$2"; do
    tries=$((tries + 1))
    [ $tries -lt 30 ] || krx_fail "no '$2' in colour $1"
    sleep 0.1
  done
}
# shows TEXT: the plain screen holds TEXT (waiting a little for it).
shows() { krx_tmux_wait "$1" 3 || krx_fail "${2:-no '$1'}"; }

case $case_name in
  banner)
    start_kx 80 25
    ready "CHOICE (Escape to quit)?" "no start menu"
    has_sgr "97m${E}[44" " KARVEX II "         # product name, white on blue
    has_sgr 93 "KX MENU"                       # questions, yellow
    has_sgr 37 "-> (re)configure KRX (KX -!)"  # normal text
    has_sgr 96 "KX -?"                         # mini help, light cyan
    shows "[Win95,32bit" "no environment list"
    shows "Mini help: KX -?" "mini help overwritten"
    krx_tmux_keys Escape
    expect_exit 0
    ;;
  start-keys)
    start_kx 80 25
    ready "CHOICE (Escape to quit)?" "no start menu"
    krx_tmux_keys z
    krx_tmux_wait " *** WRONG CHOICE ***" 3 || krx_fail "no wrong-choice line"
    has_sgr 91 " *** WRONG CHOICE ***"             # errors, light red
    sleep 1
    krx_tmux_capture | grep -qF "WRONG CHOICE" && krx_fail "wrong-choice line not blanked"
    krx_tmux_keys c
    krx_tmux_wait "GENERAL OPTIONS:" || krx_fail "C did not open the configuration menu"
    krx_tmux_keys Escape
    krx_tmux_wait "KX MENU" || krx_fail "no start menu after the configuration menu"
    krx_tmux_keys Escape
    expect_exit 0
    ;;
  quit-keys)
    for key in q X Enter; do
      start_kx 80 25
      ready "CHOICE (Escape to quit)?" "no start menu"
      krx_tmux_keys "$key"
      expect_exit 0
    done
    ;;
  window)
    start_kx 80 25 KRX_WIN="1   10  80  25"
    ready "CHOICE (Escape to quit)?" "no start menu"
    top=$(krx_tmux_capture | head -9 | tr -d ' \n')
    [ -z "$top" ] || krx_fail "output above the window: $top"
    krx_tmux_keys Escape
    expect_exit 0
    ;;
  config-four-a)
    before=$(inode "$ini")
    start_kx 100 30 -- -!
    ready "GENERAL OPTIONS:" "no configuration menu"
    has_sgr 32 "NORMAL"                        # values, green
    krx_tmux_keys A
    krx_tmux_wait "TIGHT (s-tight) (fast) (normal)" 3 || krx_fail "A did not step to TIGHT"
    krx_tmux_keys A A A
    krx_tmux_wait "NORMAL (tight) (s-tight) (fast)" 3 || krx_fail "four times A is not NORMAL"
    krx_tmux_capture | grep -qF "S-TIGHT (fast) (normal) (tight)" && krx_fail "stale value left"
    krx_tmux_keys Escape
    expect_exit 0
    [ "$(inode "$ini")" != "$before" ] || krx_fail "TROVEK.INI was not rewritten"
    grep -qF "   COMPRESSION = NORMAL" "$ini" || krx_fail "wrong value written"
    ;;
  config-escape)
    before=$(inode "$ini")
    program=$(md5sum < "$kx")
    start_kx 100 30 -- -!
    ready "GENERAL OPTIONS:" "no configuration menu"
    krx_tmux_keys Escape
    expect_exit 0
    [ "$(inode "$ini")" = "$before" ] || krx_fail "Escape at once rewrote TROVEK.INI"
    [ "$(md5sum < "$kx")" = "$program" ] || krx_fail "Escape at once rewrote the program"
    ;;
  config-undo)
    saved=$(cat "$ini")
    program=$(md5sum < "$kx")
    start_kx 100 30 -- -!
    ready "GENERAL OPTIONS:" "no configuration menu"
    krx_tmux_keys 2
    krx_tmux_wait "FAST (normal) (tight) (s-tight)" 3 || krx_fail "max speed not shown"
    krx_tmux_keys 5
    krx_tmux_wait "NORMAL (tight) (s-tight) (fast)" 3 || krx_fail "undo not shown"
    krx_tmux_keys Escape
    expect_exit 0
    [ "$(cat "$ini")" = "$saved" ] || krx_fail "undo did not restore every value"
    [ "$(md5sum < "$kx")" = "$program" ] || krx_fail "undo did not restore the record"
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "ok $case_name"
