#!/usr/bin/env bash
# Installs what the tests need and runs every test: the unit, terminal and
# process tests, then all of them again under AddressSanitizer (with leak
# detection) and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" googletest clang libfuzzer-14-dev qemu-system-x86 busybox-static cpio

jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 120
}

echo "== Linux build, warnings as errors"
run_suite build/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-Werror

echo "== Linux build under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DSTICKBRIDGE_SANITIZE=ON

echo "== Fuzzing the reply and dialogue rules from the seed corpus"
bash fuzz/run-fuzzers.sh "${STICKBRIDGE_FUZZ_SECONDS:-30}"
