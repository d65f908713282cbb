#!/usr/bin/env bash
# Configures and builds one flavour: release (default), asan or fuzz.
#   scripts/build.sh [release|asan|fuzz] [extra cmake args...]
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
dir=$top/build/$flavour
werror=${KRX_WERROR:+-DKRX_WERROR=ON}
[ "$flavour" = fuzz ] && werror=
cmake -S "$top" -B "$dir" -G Ninja "${args[@]}" $werror "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
