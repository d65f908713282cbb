#!/usr/bin/env bash
# Builds the release flavour's engine_bench and runs it over the shared
# corpus (default /work/corpus, built by ../shared/bench/make-corpus.sh).
#   bench/engine/run.sh [CORPUS_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
corpus=${1:-/work/corpus}
dir=${KRX_BUILD_DIR:-$top/build/release}
KRX_BUILD_DIR=$dir KRX_TARGETS=engine_bench "$top/scripts/build.sh" release >/dev/null
files=("$corpus"/mixed/*)
[ -f "$corpus/small.tar" ] && files+=("$corpus/small.tar")
[ -f "$corpus/dos.tar" ] && files+=("$corpus/dos.tar")
exec "$dir/bench/engine_bench" "${files[@]}"
