#!/usr/bin/env bash
# Installs what the tests need and runs every test: the unit, terminal,
# process and real-kernel tests of the Linux build, all of them again under
# AddressSanitizer (with leak detection) and UndefinedBehaviorSanitizer, the
# Windows build under Wine, the fuzzers from their seeds, and the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" googletest clang libfuzzer-14-dev qemu-system-x86 busybox-static cpio \
  wine g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix

jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 120
}

echo "== Linux build, warnings as errors"
run_suite build/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-Werror -DSTICKBRIDGE_BENCH=ON

echo "== Linux build under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DSTICKBRIDGE_SANITIZE=ON

echo "== Fuzzing the reply and dialogue rules from the seed corpus"
bash fuzz/run-fuzzers.sh "${STICKBRIDGE_FUZZ_SECONDS:-30}"

echo "== Windows build under Wine"
bash tests/win32/run-wine-tests.sh build/windows

echo "== The Debian package and the Windows zip"
bash tests/packaging/test-packages.sh build/packaging
