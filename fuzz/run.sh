#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz": clang-14, libFuzzer, ASan, UBSan) and
# runs each for a bounded time over a scratch copy of its seeds in
# fuzz/corpus/<target>. Exits nonzero when any target finds a crash, a leak,
# undefined behaviour or a failed check; the input is kept in
# build-fuzz/artifacts/ and the target's output in build-fuzz/fuzz-logs/.
#
#   fuzz/run.sh [seconds-per-target] [target...]
#
# seconds-per-target defaults to 20; 0 means no time limit (then give a bound in
# TARNLOW_FUZZ_FLAGS, e.g. TARNLOW_FUZZ_FLAGS=-runs=10000000). The targets
# default to all five. TARNLOW_FUZZ_FLAGS adds libFuzzer flags to every run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-20}
shift $(($# > 0 ? 1 : 0))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(options_fuzz change_fuzz procfs_fuzz pipewire_props_fuzz pipewire_graph_fuzz)
read -r -a extra <<<"${TARNLOW_FUZZ_FLAGS:-}"

build=$root/build-fuzz
cd "$root"
[ -f "$build/CMakeCache.txt" ] || cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}" >/dev/null

mkdir -p "$build/artifacts" "$build/fuzz-logs"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# A 16 MB quarantine (not 256) still holds freed memory far longer than one input
# lives, and keeps a run from spending its time faulting in fresh pages.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}

failed=()
for target in "${targets[@]}"; do
    corpus=$scratch/$target
    mkdir -p "$corpus"
    cp "$root/fuzz/corpus/$target/"* "$corpus/"
    log=$build/fuzz-logs/$target.log
    echo "== $target (${seconds}s${extra[*]:+, ${extra[*]}})"
    if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "${extra[@]}" \
        "$corpus" >"$log" 2>&1; then
        grep -E '^#[0-9]+' "$log" | tail -n 1 || true # last status: coverage and corpus
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
    else
        failed+=("$target")
        echo "!! $target failed; its output ($log) ends:"
        tail -n 40 "$log"
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing failed: ${failed[*]}"
    exit 1
fi
echo "fuzzing passed: ${targets[*]}"
