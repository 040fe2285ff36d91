#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang, libFuzzer and the address
# and undefined-behaviour sanitizers (in build/fuzz), and fuzzes each target
# for SECONDS (default 60):
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 900 page feedreader
#
# Every target starts from its kept inputs (tests/fuzz/corpus/<target>, never
# changed here) and the inputs earlier runs found (build/fuzz/corpus/<target>),
# with its dictionary when tests/fuzz/dict has one. An input slower than
# KV_FUZZ_TIMEOUT seconds (default 1) or a process past KV_FUZZ_RSS_MB
# (default 2048) counts as a finding, as do crashes and sanitizer reports;
# the input that found it is left in build/fuzz/findings/<target>/. Once the
# fault is mended, copy that input into tests/fuzz/corpus/<target>/ under a
# name that says what it holds: every test run then replays it.
#
# KV_FUZZ_JOBS (default 1) targets run side by side; KV_FUZZ_RUNS ends each
# run after that many inputs if its time is not up before; KV_FUZZ_OPTIONS
# adds options of the fuzzer's own to every run (such as -detect_leaks=0
# while a known leak waits for its mend). Prints per target
# the inputs run, inputs per second, coverage, corpus size and the outcome;
# exits non-zero when any target found something.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$src/build/fuzz"
seconds="${1:-60}"
shift || true
jobs="${KV_FUZZ_JOBS:-1}"
timeout="${KV_FUZZ_TIMEOUT:-1}"
rss="${KV_FUZZ_RSS_MB:-2048}"
runs="${KV_FUZZ_RUNS:--1}"

all=()
for file in "$src"/tests/fuzz/fuzz_*.cpp; do
    name="$(basename "$file" .cpp)"
    all+=("${name#fuzz_}")
done
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=("${all[@]}")
fi
for target in "${targets[@]}"; do
    if [ ! -f "$src/tests/fuzz/fuzz_$target.cpp" ]; then
        echo "no fuzz target \"$target\"; there are: ${all[*]}" >&2
        exit 2
    fi
done

fuzzer_library() {
    clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null
}
if ! command -v clang++ >/dev/null || [ ! -f "$(fuzzer_library)" ]; then
    "$src/scripts/install-deps.sh" --tests
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S "$src" -B "$build" -DKV_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" >/dev/null
else
    cmake "$build" >/dev/null # targets added since the last run
fi
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    --target $(printf 'fuzz_%s ' "${targets[@]}")

# Options of single targets: kv_server's request reader refuses heads past
# 64 KiB, which the fuzzer must be able to write; a login or registration
# hashes its password on purpose (PBKDF2, 10,000 rounds), which takes half a
# second of processor time in this build.
extra_options() {
    case "$1" in
        serverrequest) echo "-max_len=70000" ;;
        accountrequest) echo "-timeout=$((timeout > 5 ? timeout : 5))" ;;
        *) ;;
    esac
}

run_target() {
    local target="$1"
    local corpus="$build/corpus/$target"
    local findings="$build/findings/$target"
    local log="$build/logs/$target.log"
    local dict="$src/tests/fuzz/dict/$target.dict"
    mkdir -p "$corpus" "$findings" "$(dirname "$log")"
    # The targets write their databases and files in TMPDIR, and a tmpfs
    # spares them the disk's flushes.
    local scratch="$build/scratch/$target"
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then
        scratch="/dev/shm/kv-fuzz-$(id -u)/$target"
    fi
    rm -rf "$scratch"
    mkdir -p "$scratch"
    local options=(-max_total_time="$seconds" -runs="$runs" -timeout="$timeout" -rss_limit_mb="$rss"
        -artifact_prefix="$findings/" -print_final_stats=1 -close_fd_mask=1)
    if [ -f "$dict" ]; then
        options+=(-dict="$dict")
    fi
    read -r -a more <<<"$(extra_options "$target") ${KV_FUZZ_OPTIONS:-}"
    options+=("${more[@]}")
    local status=0
    TMPDIR="$scratch" "$build/tests/fuzz_$target" "${options[@]}" "$corpus" "$src/tests/fuzz/corpus/$target" \
        >"$log" 2>&1 || status=$?
    rm -rf "$scratch"
    echo "$status" >"$log.status"
}

summary() {
    local target="$1"
    local log="$build/logs/$target.log"
    local status
    status="$(cat "$log.status")"
    local executed persecond elapsed coverage corpus peak outcome
    executed="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    elapsed="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)"
    persecond="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
    peak="$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n 1)"
    coverage="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)"
    corpus="$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -n 1 | cut -d' ' -f2)"
    if [ "$status" = 0 ]; then
        outcome="nothing found"
    else
        outcome="FOUND (exit $status): $(grep -m 1 -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|ALARM|fatal)' "$log" |
            cut -c 1-120) -> $build/findings/$target/"
    fi
    printf '%-15s %9s runs in %4s s %7s/s  cov %5s  corpus %-12s rss %5s MB  %s\n' "$target" "${executed:-?}" \
        "${elapsed:-?}" "${persecond:-?}" "${coverage:-?}" "${corpus:-?}" "${peak:-?}" "$outcome"
    [ "$status" = 0 ]
}

echo "Fuzzing ${targets[*]} for $seconds s each, $jobs at a time (logs in $build/logs)"
running=0
for target in "${targets[@]}"; do
    run_target "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

failed=0
for target in "${targets[@]}"; do
    summary "$target" || failed=1
done
exit $failed
