# Terminal test harness: runs a program in a detached tmux session of fixed
# size on a private server, sends keys, captures the pane.
# Source it (works under set -euo pipefail), then:
#   krx_tmux_start COLS ROWS CMD [ARGS...]  start (env VAR=value CMD ... works;
#                                           KRX_TMUX_HOLD=1 keeps the pane after)
#   krx_tmux_keys KEY...                    tmux send-keys (Enter, Escape, y, ...)
#   krx_tmux_capture [-e]                   the pane's text (-e: with SGR codes)
#   krx_tmux_wait TEXT [SECONDS]            wait until TEXT shows (default 10 s;
#                                           KRX_TMUX_POLL sets the interval)
#   krx_tmux_wait_exit [SECONDS]            wait for the program's end; prints
#                                           its exit status
#   krx_tmux_stop                           end the server (also done at exit)
#   krx_tmux_scratch PREFIX KX              scratch root with bin/kx, cd work/
#   krx_fail MESSAGE                        print the pane and fail the test

KRX_TMUX_SOCKET=${KRX_TMUX_SOCKET:-krx-term-$$-$RANDOM}
# The server socket lives in the temporary folder, not in /tmp itself.
export TMUX_TMPDIR=${TMUX_TMPDIR:-${TMPDIR:-/tmp}}
KRX_TMUX_CONF=$(mktemp "${TMPDIR:-/tmp}"/krx-tmux-XXXXXX.conf)
KRX_TMUX_STATUS=$KRX_TMUX_CONF.status
cat > "$KRX_TMUX_CONF" <<'CONF'
set -g remain-on-exit on
set -g status off
set -g history-limit 200
CONF

krx_tmux() { tmux -L "$KRX_TMUX_SOCKET" -f "$KRX_TMUX_CONF" "$@"; }

krx_tmux_start() {
  local cols=$1 rows=$2
  shift 2
  rm -f "$KRX_TMUX_STATUS"
  local cmd=""
  local a
  for a in "$@"; do cmd+=" $(printf '%q' "$a")"; done
  # The exit status goes to a file: tmux's own record of it is not reliable.
  # With KRX_TMUX_HOLD=1 the pane stays as the program left it (a dead pane
  # gets tmux's own notice, which may scroll it).
  local hold=""
  [ "${KRX_TMUX_HOLD:-0}" = 1 ] && hold="; exec sleep 600"
  krx_tmux new-session -d -s krx -x "$cols" -y "$rows" \
    "$cmd; echo \$? > $(printf '%q' "$KRX_TMUX_STATUS")$hold"
}

krx_tmux_keys() { krx_tmux send-keys -t krx "$@"; }

krx_tmux_capture() { krx_tmux capture-pane -p -t krx "$@"; }

krx_tmux_wait() {
  local text=$1 seconds=${2:-10}
  local end=$((SECONDS + seconds))
  while [ $SECONDS -le $end ]; do
    # Captured first: grep -q ending early must not fail the pipe (pipefail).
    local pane
    pane=$(krx_tmux_capture 2>/dev/null) || pane=""
    if grep -qF -- "$text" <<<"$pane"; then return 0; fi
    sleep "${KRX_TMUX_POLL:-0.1}"
  done
  return 1
}

krx_tmux_wait_exit() {
  local seconds=${1:-10}
  local end=$((SECONDS + seconds))
  while [ $SECONDS -le $end ]; do
    if [ -s "$KRX_TMUX_STATUS" ]; then
      cat "$KRX_TMUX_STATUS"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

krx_tmux_stop() {
  krx_tmux kill-server 2>/dev/null || true
  rm -f "$KRX_TMUX_CONF" "$KRX_TMUX_STATUS"
}
trap krx_tmux_stop EXIT

# krx_tmux_scratch PREFIX KX: a scratch root (ROOT) with bin/kx (KX, a copy of
# the built program) and work/ as the current directory; at exit the server
# stops and the root goes, once a kx still writing its last report is done.
krx_tmux_scratch() {
  root=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  trap krx_tmux_scratch_cleanup EXIT
  mkdir -p "$root/bin" "$root/work"
  cp "$2" "$root/bin/kx"
  kx=$root/bin/kx
  cd "$root/work"
}
krx_tmux_scratch_cleanup() {
  krx_tmux_stop
  local i
  for i in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$root" 2>/dev/null && return 0; sleep 0.2; done
  rm -rf "$root"
}

krx_fail() {
  echo "FAIL: $*" >&2
  echo "--- pane ---" >&2
  krx_tmux_capture -e -S -20 2>/dev/null | cat -v >&2
  exit 1
}
