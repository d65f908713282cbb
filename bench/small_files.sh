# Shared by the kx benchmarks (source it):
#   krx_bench_kx KX DIR      a copy of KX in DIR with its settings file beside
#                            it (a first run writes it), logging off; prints
#                            the copy's path
#   krx_small_files DIR      20,000 small files in 100 directories: short
#                            texts of a few kinds
krx_bench_kx() {
  mkdir -p "$2"
  cp "$1" "$2/kx"
  (cd "$2" && printf '\033\n' | setsid -w "$2/kx" -! >/dev/null 2>&1)
  sed -i 's/^\(   LOGFILE = \).*/\1C:\\*/' "$2/TROVEK.INI"
  echo "$2/kx"
}

krx_small_files() {
  local d f
  for d in $(seq 1 100); do
    mkdir -p "$1/dir$d"
    for f in $(seq 1 200); do
      printf 'file %d of directory %d\nline two of a small text file, number %d\n%s\n' \
        "$f" "$d" $((d * f)) "$(printf 'x%.0s' $(seq 1 $((f % 40))))" > "$1/dir$d/f$f.txt"
    done
  done
}
