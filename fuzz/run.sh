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
# Targets run side by side, as many at once as there are CPUs (TARNLOW_FUZZ_JOBS): each
# libFuzzer run is one process on one CPU, so each still has its whole time.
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

jobs=${TARNLOW_FUZZ_JOBS:-$(nproc)}
declare -A running=() # pid -> target
fuzz() {  # TARGET
    local target=$1 corpus=$scratch/$1
    mkdir -p "$corpus"
    cp "$root/fuzz/corpus/$target/"* "$corpus/"
    exec "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "${extra[@]}" \
        "$corpus" >"$build/fuzz-logs/$target.log" 2>&1
}
failed=()
done_with() {  # PID STATUS
    local target=${running[$1]} log=$build/fuzz-logs/${running[$1]}.log
    unset "running[$1]"
    echo "== $target (${seconds}s${extra[*]:+, ${extra[*]}})"
    if [ "$2" -eq 0 ]; then
        grep -E '^#[0-9]+' "$log" | tail -n 1 || true # last status: coverage and corpus
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
    else
        failed+=("$target")
        echo "!! $target failed; its output ($log) ends:"
        tail -n 40 "$log"
    fi
}
wait_one() {
    local pid status=0
    wait -n -p pid "${!running[@]}" || status=$?
    done_with "$pid" "$status"
}
for target in "${targets[@]}"; do
    [ ${#running[@]} -lt "$jobs" ] || wait_one
    fuzz "$target" &
    running[$!]=$target
done
while [ ${#running[@]} -gt 0 ]; do wait_one; done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing failed: ${failed[*]}"
    exit 1
fi
echo "fuzzing passed: ${targets[*]}"
