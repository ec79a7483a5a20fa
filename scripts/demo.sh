#!/bin/sh
# Builds mxtool (release configuration) and runs it on a few examples.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh native
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithAssert >/dev/null
cmake --build build/release --target mxtool
mxtool=build/release/tools/mxtool

run() {
  echo
  echo "\$ mxtool $*"
  "$mxtool" "$@"
}
run version
run strerror MXERROR_EOF
run strerror -EINVAL
run eval '2^3^2 + 1.5k'
run eval 'root(ld(0)*ld(0)-4, 10)'
run --cpuflags 0 version
