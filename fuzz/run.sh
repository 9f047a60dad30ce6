#!/usr/bin/env bash
# Builds the fuzz targets with the fuzz preset and runs each for a bounded time on its seed
# corpus, as many at once as the machine has cores. Any finding (a crash, a sanitizer report, a
# leak, a slow input) fails the run and leaves the input that caused it in the build folder.
#
#   fuzz/run.sh [BUILD_DIR] [TARGET...]
#
# FUZZ_BUDGET=S    the wall-clock seconds all targets share (default 300): each target gets
#                  S x cores / targets seconds, 10 to 120
# FUZZ_SECONDS=N   N seconds a target instead, whatever the budget: for a long run by hand,
#                  FUZZ_SECONDS=3600 fuzz/run.sh build/fuzz talvex_image_fuzzer
# FUZZ_JOBS=J      J targets at once instead of one a core
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
shift || true

# target, seed corpus, options of its own
all_targets=(
  "talvex_export_fuzzer exports -max_len=512"
  "talvex_emulator_fuzzer emulator -max_len=16384"
  "talvex_cardrules_fuzzer cardrules -max_len=4096"
  "talvex_image_fuzzer image -max_len=16384"
  "talvex_keys_fuzzer keys -max_len=4096"
  "talvex_connection_fuzzer connection -max_len=256"
  "talvex_pcsc_fuzzer pcsc -max_len=2048"
)

cmake --preset fuzz -B "$build" >/dev/null
known=$(cmake --build "$build" --target help)
targets=()
for entry in "${all_targets[@]}"; do
  name=${entry%% *}
  if (($#)) && [[ " $* " != *" $name "* ]]; then continue; fi
  # The PC/SC driver, and so its fuzzer, is built only where pcsc-lite's header is.
  if ! grep -qw "$name" <<<"$known"; then
    echo "== $name: not built here (no pcsc-lite)"
    continue
  fi
  targets+=("$entry")
done
((${#targets[@]})) || { echo "fuzz: no such target: $*" >&2; exit 2; }
names=()
for entry in "${targets[@]}"; do names+=("${entry%% *}"); done
cmake --build "$build" -j "$(nproc)" --target "${names[@]}"

cores=$(nproc)
jobs=${FUZZ_JOBS:-$cores}
budget=${FUZZ_BUDGET:-300}
seconds=${FUZZ_SECONDS:-$((budget * jobs / ${#targets[@]}))}
if [[ -z ${FUZZ_SECONDS:-} ]]; then
  ((seconds < 10)) && seconds=10
  ((seconds > 120)) && seconds=120
fi
echo "== ${#targets[@]} fuzz targets, ${seconds}s each, $jobs at a time"

run() {
  # Whole paths: a target may work in a folder of its own.
  local target=$1 seeds=$PWD/fuzz/corpus/$2
  shift 2
  # New inputs go to a folder of the build, never into the seeds kept in the repository.
  local work
  work=$(realpath -m "$build/fuzz-work/$target")
  mkdir -p "$work/corpus" "$work/findings"
  if "$build/bin/$target" "$work/corpus" "$seeds" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" "$@" 2>"$work/log"; then
    echo "== $target: $(grep -E '^stat::number_of_executed_units' "$work/log" | tr -s ' ' | cut -d' ' -f2) runs, no finding"
  else
    tail -n 60 "$work/log"
    echo "fuzz: $target found a fault; the input is in $work/findings" >&2
    return 1
  fi
}

failed=0
running=0
for entry in "${targets[@]}"; do
  # shellcheck disable=SC2086  # the options are words
  run $entry &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
