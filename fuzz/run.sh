#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each for the given number of seconds, default 30, starting from the seeds in fuzz/corpus.
# Exits non-zero when any target reports a crash, a leak, undefined behaviour or a broken
# check; the input that did it and the log are kept under the printed work folder.
#
#   fuzz/run.sh [seconds-per-target]
#
# Settings from the environment:
#   BYTERANGE_FUZZ_TARGETS  the targets to run (default all five)
#   BYTERANGE_FUZZ_CXX      the clang++ to build with (default the newest one installed)
#   BYTERANGE_FUZZ_BUILD    the build folder (default build-fuzz in the repository)
#   BYTERANGE_FUZZ_WORK     the work folder (default a new one under /tmp); each target's
#                           log, new inputs (TARGET/corpus) and crash inputs go there
#   BYTERANGE_FUZZ_OPTIONS  more libFuzzer flags, e.g. "-fork=1 -ignore_crashes=1" to go on
#                           past a crash
set -euo pipefail

seconds=${1:-30}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BYTERANGE_FUZZ_BUILD:-$root/build-fuzz}
targets=(${BYTERANGE_FUZZ_TARGETS:-parse_value_fuzzer split_list_fuzzer argument_list_fuzzer
  utf8_output_fuzzer command_fuzzer})

# Clang 14 lacks what <source_location> needs; the newest clang installed is taken, unless
# BYTERANGE_FUZZ_CXX names one.
compiler=${BYTERANGE_FUZZ_CXX:-}
if [ -z "$compiler" ]; then
  for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++; do
    if command -v "$candidate" >/dev/null; then
      compiler=$(command -v "$candidate")
      break
    fi
  done
fi
cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="${compiler:?no clang++ found}" >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}"

work=${BYTERANGE_FUZZ_WORK:-$(mktemp -d /tmp/byterange-fuzz.XXXXXX)}
mkdir -p "$work"
failed=()
for target in "${targets[@]}"; do
  dir="$work/$target"
  mkdir -p "$dir/corpus" "$dir/tmp"
  options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$dir/")
  options+=(${BYTERANGE_FUZZ_OPTIONS:-})
  if [ -f "$here/$target.dict" ]; then
    options+=(-dict="$here/$target.dict")
  fi
  echo "== $target for ${seconds}s"
  # Scratch files go under the work folder; a run in the repository could leave them there.
  status=0
  (cd "$dir" && TMPDIR="$dir/tmp" \
    ASAN_OPTIONS=detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/$target" "${options[@]}" "$dir/corpus" "$here/corpus/$target") \
    >"$dir/log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units' "$dir/log" || true
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    echo "!! $target failed with status $status; log $dir/log; inputs:" \
      $(ls "$dir" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' || true)
    tail -n 60 "$dir/log"
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (work folder $work)"
  exit 1
fi
echo "fuzzing found nothing (work folder $work)"
