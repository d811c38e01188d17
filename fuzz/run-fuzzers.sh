#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each for a bounded time,
# starting from a copy of the committed seed corpus.
#
#   fuzz/run-fuzzers.sh [seconds per target, default 20]
#
# The build goes to $STICKBRIDGE_FUZZ_BUILD_DIR (default build-fuzz/ at the
# top of the tree). Exits non-zero when a target crashes or finds a
# difference from its rule; the input that did it is kept in
# <build dir>/fuzz-run/artifacts/.
set -euo pipefail

seconds="${1:-20}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds per target]" >&2
  exit 2
fi

fuzzDir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sourceDir="$(dirname "$fuzzDir")"
buildDir="${STICKBRIDGE_FUZZ_BUILD_DIR:-$sourceDir/build-fuzz}"
targets=(reply_fuzzer dialogue_fuzzer)

CC=clang CXX=clang++ cmake -S "$sourceDir" -B "$buildDir" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTICKBRIDGE_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$buildDir" --target "${targets[@]}" -j "$(nproc)"

# Fuzzing adds inputs to its corpus directory, so it works on a copy and the
# committed seeds stay as they are.
runDir="$buildDir/fuzz-run"
rm -rf "$runDir"
mkdir -p "$runDir/artifacts"

failed=0
for target in "${targets[@]}"; do
  corpus="$runDir/corpus/$target"
  mkdir -p "$corpus"
  cp "$fuzzDir/corpus/$target/." "$corpus/" -R
  log="$runDir/$target.log"
  status=0
  "$buildDir/fuzz/$target" "$corpus" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$runDir/artifacts/$target-" >"$log" 2>&1 || status=$?
  executions="$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)"
  if [[ "$status" -ne 0 ]]; then
    failed=1
    tail -n 60 "$log" >&2
    echo "$target: CRASH after ${executions:-?} executions (exit $status); input kept in $runDir/artifacts/" >&2
  elif [[ -z "$executions" ]]; then
    failed=1
    tail -n 20 "$log" >&2
    echo "$target: no execution count in $log" >&2
  else
    echo "$target: $executions executions, no crash"
  fi
done
exit "$failed"
