#!/usr/bin/env bash
# Fails when a source file includes a header of a folder above its own.
# The table is the layer order, lowest first; folders on one line sit beside
# each other and may not include one another. Tests (files named *_test.*,
# *_fixture.h, test_*.h) and the folders tests/, fuzz/ and bench/ may include
# anything.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

LAYERS=(
  "platform"
  "base"
  "services"
  "engine"
  "profiles"
  "selection"
  "archive"
  "commands"
  "shell sea crypt exepack kvis"
  "tools"
)
declare -A rank
for i in "${!LAYERS[@]}"; do
  for d in ${LAYERS[$i]}; do rank[$d]=$i; done
done

bad=0
while IFS= read -r file; do
  dir=${file%%/*}
  [ -n "${rank[$dir]+x}" ] || continue
  case ${file##*/} in *_test.* | *_fixture.h | test_*.h) continue ;; esac
  while IFS= read -r inc; do
    to=${inc%%/*}
    [ "$to" = "$dir" ] && continue
    [ -n "${rank[$to]+x}" ] || continue
    if [ "${rank[$to]}" -ge "${rank[$dir]}" ]; then
      echo "$file includes $inc: $to is not below $dir" >&2
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\/[^"]*\)".*/\1/p' "$file")
done < <(git ls-files '*.cpp' '*.h' '*.c')
[ $bad -eq 0 ] && echo "layers: every include points down"
exit $bad
