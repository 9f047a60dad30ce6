#!/usr/bin/env bash
# Builds the fuzz targets with the fuzz preset and runs each for a bounded time on its seed
# corpus. Any finding (a crash, a sanitizer report, a leak, a slow input) fails the run and
# leaves the input that caused it in the build folder.
#
#   fuzz/run.sh [BUILD_DIR]        FUZZ_SECONDS=N for a run other than 60 seconds a target
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target talvex_export_fuzzer talvex_emulator_fuzzer talvex_cardrules_fuzzer

run() {
  local target=$1 seeds=$2
  shift 2
  # New inputs go to a folder of the build, never into the seeds kept in the repository.
  local work=$build/fuzz-work/$target
  mkdir -p "$work/corpus" "$work/findings"
  echo "== $target: ${seconds}s"
  "$build/bin/$target" "$work/corpus" "$seeds" \
    -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" "$@" 2>"$work/log" || {
      tail -n 60 "$work/log"
      echo "fuzz: $target found a fault; the input is in $work/findings" >&2
      return 1
    }
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$work/log" || true
}

run talvex_export_fuzzer fuzz/corpus/exports -max_len=512
run talvex_emulator_fuzzer fuzz/corpus/emulator -max_len=16384
run talvex_cardrules_fuzzer fuzz/corpus/cardrules -max_len=4096
