#!/usr/bin/env bash
# The test command: installs what is needed, builds, and runs every test
# plainly and under AddressSanitizer + UBSan, then a short libFuzzer run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
export KRX_WERROR=${KRX_WERROR:-1}
jobs=$(nproc)
status=0
for flavour in release asan; do
  echo "== $flavour build"
  "$top/scripts/build.sh" "$flavour"
  echo "== $flavour tests"
  (cd "$top/build/$flavour" && ctest --output-on-failure -j "$jobs" -LE fuzz) || status=1
done
echo "== fuzz (short runs)"
"$top/scripts/build.sh" fuzz
(cd "$top/build/fuzz" && KRX_FUZZ_SECONDS=${KRX_FUZZ_SECONDS:-15} ctest --output-on-failure -j "$jobs" -L fuzz) || status=1
[ $status -eq 0 ] && echo "ALL TESTS PASSED" || echo "SOME TESTS FAILED"
exit $status
