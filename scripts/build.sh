#!/usr/bin/env bash
# Configures and builds one flavour: release (default), asan or fuzz.
#   scripts/build.sh [release|asan|fuzz] [extra cmake args...]
# KRX_BUILD_DIR overrides the build directory (default build/FLAVOUR).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
[ $# -gt 0 ] && shift
case $flavour in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DKRX_SANITIZE=ON) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRX_SANITIZE=ON -DKRX_LIBFUZZER=ON
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
dir=${KRX_BUILD_DIR:-$top/build/$flavour}
werror=${KRX_WERROR:+-DKRX_WERROR=ON}
[ "$flavour" = fuzz ] && werror=
cmake -S "$top" -B "$dir" -G Ninja "${args[@]}" $werror "$@" >/dev/null
# KRX_TARGETS="a b" builds only those targets; KRX_JOBS limits parallel jobs.
targets=()
for t in ${KRX_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "${KRX_JOBS:-$(nproc)}" "${targets[@]}"
