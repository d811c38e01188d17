#!/bin/sh
# Cross-builds stickbridge for Windows with mingw-w64 and runs every test of
# that build under Wine: the core's unit tests, the Windows platform layer in
# process, and the real stickbridge.exe against pseudo-terminals.
#
#   tests/win32/run-wine-tests.sh [build-dir] [ctest arguments...]
#
# Needs the packages wine and g++-mingw-w64-x86-64-posix (and cmake, ninja
# or make, and a host g++ for the Linux side); g++-mingw-w64-i686-posix for
# the 32-bit library the program must refuse.
set -eu

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${1:-"$source_dir/build-win"}
[ $# -gt 0 ] && shift
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
# Builds and tests in parallel; STICKBRIDGE_JOBS caps it on a shared machine.
jobs=${STICKBRIDGE_JOBS:-$(nproc 2>/dev/null || echo 2)}

# A prefix of the tests' own, made afresh, so nothing of a user's Wine set-up
# (or of an earlier run's COM links) takes part.
export WINEPREFIX="$build_dir/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"

# One persistent server for the whole run: without it every Wine program
# starts its own and waits for the services of a fresh session, and its
# output would hold CTest's pipe open. Its output goes to a log, never to
# CTest.
wine_log="$build_dir/wine-server.log"
wineserver -p >"$wine_log" 2>&1 </dev/null
stop_server() { wineserver -k >>"$wine_log" 2>&1 </dev/null || true; }
trap stop_server EXIT INT TERM
wineboot -i >>"$wine_log" 2>&1 </dev/null

generator=
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
# Test discovery runs the test programs under Wine at build time, so the
# server has to be up before the build.
# shellcheck disable=SC2086
cmake -S "$source_dir" -B "$build_dir" $generator \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
cmake --build "$build_dir" --parallel "$jobs"

cd "$build_dir"
ctest --output-on-failure --timeout 180 --parallel "$jobs" "$@"
