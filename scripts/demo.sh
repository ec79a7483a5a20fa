#!/bin/sh
# Builds mxtool (release configuration) and runs it on a few examples.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh native
mkdir -p build
echo "building mxtool (log: build/demo-build.log)"
if ! { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       cmake --build build/release --target mxtool; } >build/demo-build.log 2>&1; then
  tail -30 build/demo-build.log
  exit 1
fi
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
printf 'hello from a file\n' > build/demo-input.txt
run cat build/demo-input.txt
printf 'and from a pipe\n' | run cat pipe:0
run probe tests/fixtures/ts/h264_aac.ts
echo
echo "\$ mxtool packets tests/fixtures/ts/h264_aac.ts | head -n 8"
"$mxtool" packets tests/fixtures/ts/h264_aac.ts | head -n 8
