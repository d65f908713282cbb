#!/usr/bin/env bash
# Terminal tests of the screen layer: terminal_test.sh CASE DRIVER
set -u
case_name=$1
driver=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
here=$(cd "$(dirname "$0")" && pwd)

# Cases that need no terminal.
case $case_name in
  end_of_input)
    # A prompt at the end of standard input aborts; it never waits.
    timeout 10 "$driver" choice </dev/null >/dev/null 2>&1
    rc=$?
    [ $rc -eq 100 ] || { echo "FAIL: exit $rc, expected 100" >&2; exit 1; }
    exit 0 ;;
  no_tty)
    # Without a terminal the screen is standard error, without colour codes.
    command -v setsid >/dev/null || exit 77
    err=$(mktemp)
    setsid -w "$driver" colours </dev/null >/dev/null 2>"$err"
    rc=$?
    text=$(cat "$err")
    rm -f "$err"
    [ $rc -eq 100 ] || { echo "FAIL: exit $rc, expected 100" >&2; exit 1; }
    [[ $text == *onetwothreefourfivesixseveneightnine* ]] || { echo "FAIL: text: $text" >&2; exit 1; }
    [[ $text == *"FATAL ERROR 100: program aborted by user"* ]] || { echo "FAIL: no report" >&2; exit 1; }
    [[ $text != *$'\e'* ]] || { echo "FAIL: escape sequences on standard error" >&2; exit 1; }
    exit 0 ;;
  closed_fds)
    "$driver" closed-fds <&- >&- 2>&-
    rc=$?
    [ $rc -eq 0 ] || { echo "FAIL: closed descriptors not on /dev/null ($rc)" >&2; exit 1; }
    exit 0 ;;
esac

command -v tmux >/dev/null || { echo "tmux not installed" >&2; exit 77; }
. "$here/tmux_harness.sh"

# Line N (1-based) of the pane.
pane_line() {
  local n=$1
  shift
  krx_tmux_capture "$@" | sed -n "${n}p"
}

finish() {
  krx_tmux_keys x
  local rc
  rc=$(krx_tmux_wait_exit) || krx_fail "driver did not end"
  [ "$rc" = 0 ] || krx_fail "driver ended with $rc"
}

case $case_name in
  colours)
    krx_tmux_start 80 25 "$driver" colours
    krx_tmux_wait READY || krx_fail "no output"
    line=$(pane_line 1 -e)
    esc=$'\e'
    pattern="*96m*44mone*97mtwo*96m*40mthree*${esc}[36mfour*${esc}[32mfive*${esc}[93msix"
    pattern+="*${esc}[37mseven*${esc}[91meight*5m*97m*44mnine*"
    # shellcheck disable=SC2053
    [[ $line == $pattern ]] || krx_fail "colours of the codes"
    [ "$(pane_line 2)" = "rule ═══ ■" ] || krx_fail "code page 437 glyphs"
    finish ;;
  mono)
    krx_tmux_start 80 25 "$driver" mono
    krx_tmux_wait READY || krx_fail "no output"
    line=$(pane_line 1 -e)
    # Reverse video for a light background, bold for intensity.
    [[ $line == *"[1;7mone"*"[0;1m"*three*"[5;7mnine"* ]] || krx_fail "mono attributes"
    if [[ $line =~ \[(3[0-7]|4[0-7]|9[0-7])m ]]; then krx_fail "colours in mono mode"; fi
    finish ;;
  window)
    krx_tmux_start 80 25 env "KRX_WIN=11  5   40  15" "$driver" window
    krx_tmux_wait READY || krx_fail "no output"
    mapfile -t rows < <(krx_tmux_capture)
    for i in "${!rows[@]}"; do
      row=${rows[$i]}
      n=$((i + 1))
      if [ $n -lt 5 ] || [ $n -gt 15 ]; then
        [ -z "${row// /}" ] || krx_fail "row $n is outside the window but has text"
      fi
      [ -z "$(printf '%s' "${row:0:10}" | tr -d ' ')" ] || krx_fail "row $n left of the window"
      [ -z "$(printf '%s' "${row:40}" | tr -d ' ')" ] || krx_fail "row $n right of the window"
    done
    [ "${rows[12]:10:30}" = "line 40 abcdefghijklmnopqrstuv" ] || krx_fail "wrapped last line"
    [ "${rows[13]:10:4}" = "wxyz" ] || krx_fail "wrapped rest"
    [ "${rows[14]:10:5}" = "READY" ] || krx_fail "bottom line"
    finish ;;
  scroll)
    # The whole screen scrolls like a terminal: old lines go to the scrollback.
    krx_tmux_start 80 25 "$driver" window
    krx_tmux_wait READY || krx_fail "no output"
    [ "$(pane_line 1)" = "line 19 abcdefghijklmnopqrstuvwxyz" ] || krx_fail "top line"
    [ "$(pane_line 22)" = "line 40 abcdefghijklmnopqrstuvwxyz" ] || krx_fail "last line"
    [ "$(pane_line 25)" = "READY" ] || krx_fail "bottom line"
    # A long line wraps as the terminal's own: it copies as one line.
    long=$(for i in 0 1 2 3 4 5 6 7 8 9; do printf 'long-line%d' $i; done)
    krx_tmux_capture -J | grep -qx "$long" || krx_fail "long line not joined"
    krx_tmux_capture -S -100 | grep -qx "line 01 abcdefghijklmnopqrstuvwxyz" ||
      krx_fail "scrolled lines not in the scrollback"
    finish ;;
  choice)
    krx_tmux_start 80 25 "$driver" choice
    krx_tmux_wait "CHOICE" || krx_fail "no prompt"
    [[ $(pane_line 2 -e) == *"[91m"*"Test question" ]] || krx_fail "title colour"
    krx_tmux_capture | grep -qx "   1 -> Yes *" || krx_fail "first item"
    krx_tmux_capture | grep -qx "CHOICE (+=Abort -=Shell) ? *" || krx_fail "prompt"
    krx_tmux_keys y
    krx_tmux_wait "RESULT 1" || krx_fail "answer y"
    krx_tmux_capture | grep -qx "CHOICE (+=Abort -=Shell) ? Y *" || krx_fail "echo"
    finish ;;
  wrong_choice)
    krx_tmux_start 80 25 "$driver" choice
    krx_tmux_wait "CHOICE" || krx_fail "no prompt"
    krx_tmux_keys z
    # It shows for half a second: look often.
    KRX_TMUX_POLL=0.02 krx_tmux_wait " *** WRONG CHOICE ***" 3 || krx_fail "no wrong-choice line"
    krx_tmux_capture -e | grep -q '91m.* \*\*\* WRONG CHOICE' || krx_fail "wrong-choice colour"
    sleep 0.8
    krx_tmux_capture | grep -qF "WRONG CHOICE" && krx_fail "wrong-choice line not blanked"
    krx_tmux_keys n
    krx_tmux_wait "RESULT 2" || krx_fail "answer after a wrong key"
    finish ;;
  keys)
    krx_tmux_start 80 25 "$driver" keys
    krx_tmux_wait KEYS || krx_fail "no output"
    for k in Up F1 Escape a Enter PageDown Q; do
      krx_tmux_keys "$k"
      sleep 0.3
    done
    krx_tmux_wait "KEY 81" || krx_fail "keys not read"
    got=$(krx_tmux_capture | grep '^KEY [0-9]' | tr '\n' ' ')
    [ "$got" = "KEY 200 KEY 187 KEY 27 KEY 65 KEY 13 KEY 209 KEY 81 " ] || krx_fail "key codes: $got"
    rc=$(krx_tmux_wait_exit) || krx_fail "driver did not end"
    [ "$rc" = 0 ] || krx_fail "driver ended with $rc" ;;
  progress)
    krx_tmux_start 80 25 "$driver" progress
    krx_tmux_wait "Working " || krx_fail "no output"
    KRX_TMUX_POLL=0.05 krx_tmux_wait "Working 5" 10 || krx_fail "no percentage near the middle"
    krx_tmux_capture -e | grep -q '36m.*Working .*37m[0-9]*%' || krx_fail "indicator colours"
    krx_tmux_wait READY 10 || krx_fail "did not end"
    [ "$(pane_line 1)" = "Working" ] || krx_fail "indicator not removed: $(pane_line 1)"
    [ "$(pane_line 2)" = "READY" ] || krx_fail "message after the indicator"
    finish ;;
  report)
    # Reports with standard output in a file: the file gets plain text, the
    # terminal the coloured echo, the log its exact lines.
    work=$(mktemp -d "${TMPDIR:-/tmp}"/krx-report-XXXXXX)
    KRX_TMUX_HOLD=1 krx_tmux_start 80 25 sh -c 'cd "$1" && KRX_NOW="1996-01-05 14:03:07" exec "$2" report "C:$1/KRXERROR.LOG" > "$1/out.txt"' \
      sh "$work" "$driver"
    rc=$(krx_tmux_wait_exit) || krx_fail "driver did not end"
    [ "$rc" = 55 ] || krx_fail "exit status $rc, expected 55"
    screen=$(krx_tmux_capture -e)
    screen=${screen//$'\n'/}  # the summary wraps at 80 columns
    [[ $screen == *"91m"*"WARNING 20: no file found matching *.TXT"* ]] || krx_fail "warning echo"
    [[ $screen == *"91m"*"ERROR 55: failed to delete X.TXT"* ]] || krx_fail "error echo"
    [[ $screen == *"1 error and 1 warning have been reported "*"(logged to C:$work/KRXERROR.LOG)"* ]] ||
      krx_fail "summary on the terminal"
    expected_out=$(printf ' WARNING 20: no file found matching *.TXT\n ERROR 55: failed to delete X.TXT\n\n1 error and 1 warning have been reported (logged to C:%s/KRXERROR.LOG)' "$work")
    [ "$(cat "$work/out.txt")" = "$expected_out" ] || krx_fail "redirected output: $(cat -v "$work/out.txt")"
    if LC_ALL=C grep -q $'[\x01-\x09\r\x1b]' "$work/out.txt"; then krx_fail "codes in the file"; fi
    stamp="   JAN-05-1996 14:03:07 "
    printf -v expected_log '%s\r\n\r\nCOMMAND C:\\KX\\KX.EXE A ARCH *.TXT  (called from C:\\WORK\\)\r\n%s WARNING 20: no file found matching *.TXT\r\n%s ERROR 55: failed to delete X.TXT\r\n' \
      "Karvex II (tm) revision 3.05 BETA => error logfile <=" "$stamp" "$stamp"
    [ "$(cat "$work/KRXERROR.LOG"; echo .)" = "$expected_log." ] ||
      krx_fail "log: $(cat -v "$work/KRXERROR.LOG")"
    rm -rf "$work" ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2 ;;
esac
exit 0
