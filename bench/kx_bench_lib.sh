# Sourced by the kx benchmarks, which set $work and $runs.

# krx_bench_kx KX DIR: a copy of KX in DIR with its settings file beside it
# (a first run writes it), logging off; prints the copy's path.
krx_bench_kx() {
  mkdir -p "$2"
  cp "$1" "$2/kx"
  (cd "$2" && printf '\033\n' | setsid -w "$2/kx" -! >/dev/null 2>&1)
  sed -i 's/^\(   LOGFILE = \).*/\1C:\\*/' "$2/TROVEK.INI"
  echo "$2/kx"
}

# make_small20k DIR: 20,000 small files in 100 directories under DIR, short
# texts of a few kinds.
make_small20k() {
  local small=$1 d f
  for d in $(seq 1 100); do
    mkdir -p "$small/dir$d"
    for f in $(seq 1 200); do
      printf 'file %d of directory %d\nline two of a small text file, number %d\n%s\n' \
        "$f" "$d" $((d * f)) "$(printf 'x%.0s' $(seq 1 $((f % 40))))" > "$small/dir$d/f$f.txt"
    done
  done
}

# measure CMD...: runs "fresh" (which clears the step's output), then CMD,
# $runs times; prints "median-seconds largest-peak-KiB".
fresh() { :; }
measure() {
  : > "$work/times"
  for _ in $(seq "$runs"); do
    fresh
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    cat "$work/time" >> "$work/times"
  done
  echo "$(cut -d' ' -f1 "$work/times" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")" \
       "$(cut -d' ' -f2 "$work/times" | sort -n | tail -1)"
}
