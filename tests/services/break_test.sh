#!/usr/bin/env bash
# Break handling of a long operation: break_test.sh CASE DRIVER HARNESS
#   continue  Ctrl-C shows the break prompt; Continue resumes, exit 0
#   abort     Ctrl-C then Abort: fatal error 100
#   shell     Ctrl-C, Shell to DOS opens $SHELL on the terminal; after exit
#             the prompt comes back as "(PENDING) BREAK detected"
#   term      SIGTERM is served at the next safe point as fatal error 100
#   diskfull  a write that stores half (KRX_FAULT) prompts; Try again writes
#             the whole block again; Abort is fatal error 170
set -u
case_name=$1
driver=$2
harness=$3
work=$(mktemp -d "${TMPDIR:-/tmp}"/krx-break-XXXXXX)
cd "$work" || exit 1
trap 'rm -rf "$work"' EXIT

if [ "$case_name" = term ]; then
  setsid -w "$driver" 20 >out.txt 2>&1 &
  pid=$!
  for _ in $(seq 50); do grep -q READY out.txt 2>/dev/null && break; sleep 0.1; done
  kill -TERM $pid
  wait $pid
  rc=$?
  [ $rc -eq 100 ] || { echo "FAIL: exit $rc, expected 100" >&2; cat out.txt >&2; exit 1; }
  grep -q "BREAK detected" out.txt && { echo "FAIL: a termination is no break" >&2; exit 1; }
  exit 0
fi

if [ "$case_name" = diskfull ]; then
  # The write cache writes back on close: the first host write is short.
  # Without a terminal (setsid) the prompt reads its keys from standard input.
  printf 't\n' | KRX_FAULT="write@BREAK.OUT:1:ENOSPC" setsid -w "$driver" 1 >out.txt 2>&1
  rc=$?
  [ $rc -eq 0 ] || { echo "FAIL: exit $rc after Try again" >&2; cat out.txt >&2; exit 1; }
  grep -q "SYSTEM ERROR: write to BREAK.OUT failed (disk full?)" out.txt ||
    { echo "FAIL: no disk-full prompt" >&2; cat out.txt >&2; exit 1; }
  [ "$(stat -c %s BREAK.OUT)" = $((100 * 512)) ] || { echo "FAIL: output incomplete" >&2; exit 1; }
  printf 'a\n' | KRX_FAULT="write@BREAK.OUT:1:ENOSPC" setsid -w "$driver" 1 >out.txt 2>&1
  rc=$?
  [ $rc -eq 170 ] || { echo "FAIL: exit $rc after Abort, expected 170" >&2; cat out.txt >&2; exit 1; }
  exit 0
fi

command -v tmux >/dev/null || { echo "tmux not installed" >&2; exit 77; }
. "$harness"
trap 'krx_tmux_stop; rm -rf "$work"' EXIT

krx_tmux_start 100 30 env -u COMSPEC SHELL=/bin/sh PS1='SHELLPROMPT> ' "$driver" 2
krx_tmux_wait READY || krx_fail "driver did not start"
krx_tmux_keys C-c
krx_tmux_wait "BREAK detected" || krx_fail "no break prompt"
krx_tmux_wait "CHOICE ?" || krx_fail "no choice line"
case $case_name in
  continue)
    krx_tmux_capture | grep -q "Continue" || krx_fail "no Continue item"
    krx_tmux_capture | grep -q "Shell to DOS" || krx_fail "no Shell item"
    krx_tmux_keys c
    krx_tmux_wait DONE 20 || krx_fail "did not resume"
    rc=$(krx_tmux_wait_exit) || krx_fail "driver did not end"
    [ "$rc" = 0 ] || krx_fail "exit $rc after Continue"
    # Nothing was lost: 2 s of 512-byte pieces.
    [ "$(stat -c %s BREAK.OUT)" = $((200 * 512)) ] || krx_fail "output incomplete"
    ;;
  shell)
    krx_tmux_keys s
    krx_tmux_wait "SHELLPROMPT>" || krx_fail "no shell"
    krx_tmux_keys "echo IN-SHELL" Enter
    krx_tmux_wait "IN-SHELL" || krx_fail "shell does not take keys"
    krx_tmux_keys "exit" Enter
    krx_tmux_wait "(PENDING) BREAK detected" || krx_fail "no pending prompt after the shell"
    krx_tmux_keys c
    krx_tmux_wait DONE 20 || krx_fail "did not resume"
    rc=$(krx_tmux_wait_exit) || krx_fail "driver did not end"
    [ "$rc" = 0 ] || krx_fail "exit $rc"
    ;;
  abort)
    krx_tmux_keys a
    rc=$(krx_tmux_wait_exit) || krx_fail "driver did not end"
    [ "$rc" = 100 ] || krx_fail "exit $rc after Abort"
    ;;
esac
exit 0
