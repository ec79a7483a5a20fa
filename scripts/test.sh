#!/bin/bash
# Builds every configuration and runs its tests:
#   release  native, as shipped: -O3 with link-time optimisation
#   asan     native, AddressSanitizer + UndefinedBehaviorSanitizer (assertions on,
#            as in armv7 and tsan)
#   armv7    armv7-a NEON cross build, tests under qemu-arm
#   tsan     ThreadSanitizer, the multi-threaded tests only
#   fuzz     clang + libFuzzer, each fuzz target for a bounded time
# scripts/test.sh --quick runs the release configuration alone.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
quick=0
[ "${1:-}" = "--quick" ] && quick=1

if [ $quick = 1 ]; then
  scripts/install-deps.sh native || exit 1
  configs="release"
else
  scripts/install-deps.sh all || exit 1
  configs="release asan armv7 tsan fuzz"
fi

jobs=$(nproc)
logs=$root/build/logs
mkdir -p "$logs"

configure() {
  local c=$1
  case $c in
    release) cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release ;;
    asan) cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithAssert -DMX_SANITIZE=ON ;;
    armv7) cmake -S . -B build/armv7 -G Ninja -DCMAKE_BUILD_TYPE=RelWithAssert \
             -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armv7-linux-gnueabihf.cmake ;;
    tsan) cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithAssert -DMX_TSAN=ON \
            -DMX_BUILD_TOOLS=OFF ;;
    fuzz) CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithAssert \
            -DMX_FUZZ=ON -DMX_SANITIZE=ON -DMX_BUILD_TESTS=OFF -DMX_BUILD_TOOLS=OFF ;;
  esac
}

build() {
  local c=$1
  case $c in
    # Only the programs labelled "threads" are worth the ThreadSanitizer build.
    tsan) cmake --build build/tsan -j "$jobs" --target mx_threads_tests ;;
    *) cmake --build "build/$c" -j "$jobs" ;;
  esac
}

run_tests() {
  local c=$1
  case $c in
    tsan) TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
            ctest --test-dir build/tsan -L threads -j "$jobs" --output-on-failure --no-tests=error ;;
    fuzz) cmake --build build/fuzz --target fuzz-run ;;
    armv7) ctest --test-dir build/armv7 -j "$jobs" --output-on-failure --timeout 900 ;;
    *) ctest --test-dir "build/$c" -j "$jobs" --output-on-failure ;;
  esac
}

status=0
# Build one configuration at a time (each uses every core), then run the
# suites side by side: qemu and the sanitizers leave cores idle.
for c in $configs; do
  echo "=== configure and build: $c"
  if ! { configure "$c" && build "$c"; } >"$logs/build-$c.log" 2>&1; then
    tail -40 "$logs/build-$c.log"
    echo "=== $c: build FAILED (log: build/logs/build-$c.log)"
    status=1
  fi
done
[ $status = 0 ] || { echo "0 passed, 1 failed"; exit 1; }

pids=()
for c in $configs; do
  run_tests "$c" >"$logs/test-$c.log" 2>&1 &
  pids+=($!)
done
i=0
failed=0
for c in $configs; do
  if ! wait "${pids[$i]}"; then
    failed=$((failed + 1))
    echo "=== $c: tests FAILED"
    grep -E "Failed|\*\*\*|FAILED|ERROR|SUMMARY" "$logs/test-$c.log" | head -60
  fi
  i=$((i + 1))
done

# Each configuration's closing summary, in order.
passed=0
for c in $configs; do
  echo "=== $c"
  case $c in
    fuzz) grep -E "^fuzzing|executed_units|Done" "$logs/test-$c.log" | tail -40 ;;
    *) grep -E "tests passed|tests failed|Total Test time" "$logs/test-$c.log" ;;
  esac
done
# One closing line over every CTest run: tests passed and failed in all.
tp=0 tf=0
for c in $configs; do
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$logs/test-$c.log" | tail -1)
  if [ -n "$line" ]; then
    f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    n=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
    tp=$((tp + n - f)); tf=$((tf + f))
  fi
done
[ $failed = 0 ] || [ $tf -gt 0 ] || tf=$failed
echo "tests: $tp passed, $tf failed"
[ $failed = 0 ]
