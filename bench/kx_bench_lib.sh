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
    local t0 t1
    t0=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$work/time" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    t1=$(date +%s%N)
    # Wall time in milliseconds' steps (time's own is in hundredths).
    echo "$(awk "BEGIN{printf \"%.3f\", ($t1 - $t0) / 1e9}") $(cat "$work/time")" >> "$work/times"
  done
  echo "$(cut -d' ' -f1 "$work/times" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")" \
       "$(cut -d' ' -f2 "$work/times" | sort -n | tail -1)"
}

# make_tree DIR COUNT [SEED]: COUNT text files of log-uniform sizes from 40 B
# to 16 KB, 100 to a folder, words from a small vocabulary with numbers
# mixed in; the same seed makes the same tree.
make_tree() {
  python3 - "$1" "$2" "${3:-1}" <<'PY'
import math, os, random, sys
root, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
words = ("the of and to in is that for it as was with be by on not he this are or "
         "his from at which but have an they you were her she there been one all we "
         "their has would when if so no will more out up into do any your what some "
         "can them other than then now only its time these two may first could like "
         "over such make our after also did many before must through back years where "
         "file record block index table value offset length header archive entry").split()
for i in range(count):
    d = os.path.join(root, "d%03d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    size = int(math.exp(rng.uniform(math.log(40), math.log(16384))))
    out, n = [], 0
    while n < size:
        w = rng.choice(words) if rng.random() < 0.9 else str(rng.randrange(100000))
        out.append(w)
        n += len(w) + 1
        if rng.random() < 0.08:
            out.append("\n")
    text = " ".join(out)[:size]
    with open(os.path.join(d, "f%05d.txt" % i), "w") as f:
        f.write(text)
PY
}

# make_mix FILE MB [SEED]: one file of MB megabytes that alternates text,
# random bytes, repeated records and zero runs in pieces of 64 KB to 4 MB.
make_mix() {
  python3 - "$1" "$2" "${3:-1}" <<'PY'
import os, random, sys
path, mb, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
total = mb * 1000000
words = b"alpha beta gamma delta offset length header record value table index".split()
with open(path, "wb") as f:
    done = 0
    while done < total:
        n = min(total - done, rng.randrange(65536, 4 << 20))
        kind = rng.randrange(4)
        if kind == 0:
            chunk = b" ".join(rng.choice(words) for _ in range(n // 5 + 1))[:n]
        elif kind == 1:
            chunk = rng.randbytes(n)
        elif kind == 2:
            rec = rng.randbytes(rng.randrange(16, 200))
            chunk = (rec * (n // len(rec) + 1))[:n]
        else:
            chunk = bytes(n)
        f.write(chunk)
        done += n
PY
}
