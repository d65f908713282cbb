#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the
# benchmarks need, then checks that each program and header is really there.
# Packages install without their recommendations, so every one that is used
# is named here (bcc's C library, elks-libc, is only recommended by bcc).
# Idempotent: installs nothing when all of them are present.
set -euo pipefail

PACKAGES=(
  gcc g++ binutils cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nettle-dev libarchive-dev zlib1g-dev
  nasm bcc bin86 elks-libc dosbox
  clang libclang-rt-14-dev
  tmux time
  gzip xz-utils zstd zip unzip p7zip-full openssl gnupg hyperfine
  jlha-utils arj python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "run as root or install sudo" >&2; exit 1; }
    SUDO=sudo
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# What the build and the tests call, checked by use: a package can be
# installed and still lack a part (a library only recommended, say).
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
bad=0
need() {  # need PACKAGE DESCRIPTION COMMAND...
  local pkg=$1 what=$2; shift 2
  if ! "$@" >"$probe/out" 2>&1; then
    echo "missing: $what (install the Debian package $pkg)" >&2
    sed 's/^/    /' "$probe/out" >&2
    bad=1
  fi
}
for tool in g++:g++ cmake:cmake ninja:ninja-build pkg-config:pkg-config nasm:nasm \
            dosbox:dosbox tmux:tmux clang++:clang zip:zip unzip:unzip zstd:zstd \
            7z:p7zip-full openssl:openssl gpg:gnupg hyperfine:hyperfine \
            lha:jlha-utils arj:arj python3:python3; do
  need "${tool#*:}" "the program ${tool%%:*}" command -v "${tool%%:*}"
done
need time "the program /usr/bin/time" test -x /usr/bin/time

printf '#include <stdio.h>\nint main() { puts("hi"); return 0; }\n' >"$probe/hi.c"
need elks-libc "bcc compiling a C file that includes stdio.h" \
  bcc -Md -o "$probe/hi.com" "$probe/hi.c"

printf 'int f(void) { return 1; }\n' >"$probe/m16.c"
need gcc "gcc compiling 16-bit real-mode code (-m16), for DOS.SEA" \
  gcc -m16 -march=i386 -ffreestanding -c -o "$probe/m16.o" "$probe/m16.c"

header() {  # header PACKAGE HEADER
  printf '#include <%s>\nint main() { return 0; }\n' "$2" >"$probe/h.cpp"
  need "$1" "the header $2" g++ -std=c++20 -fsyntax-only "$probe/h.cpp"
}
header libgtest-dev gtest/gtest.h
header libgmock-dev gmock/gmock.h
header libbenchmark-dev benchmark/benchmark.h
header nettle-dev nettle/md5.h
header nettle-dev nettle/des.h
header libarchive-dev archive.h
header zlib1g-dev zlib.h

printf 'int main() { return 0; }\n' >"$probe/s.cpp"
need libclang-rt-14-dev "clang's sanitizer and fuzzer runtime" \
  clang++ -fsanitize=address,undefined,fuzzer-no-link -o "$probe/s" "$probe/s.cpp"

[ $bad -eq 0 ] || { echo "some build dependencies are missing (see above)" >&2; exit 1; }
