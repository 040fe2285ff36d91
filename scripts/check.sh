#!/usr/bin/env bash
# Builds the suite twice (the normal CI build, then with the address and
# undefined-behaviour sanitizers) and runs every test of both builds.
# Fails when either build or any test fails.
#
# Most tests spend their time waiting on the programs, servers and timers they
# drive, so twice as many tests as the machine has cores run at once; the
# tests that keep cores busy count for more (their PROCESSORS), and the long
# ones start first (their COST). Run as root, the tests of kv_server's fixed
# port run each in a network namespace of its own instead of one after the
# other (tests/support/own-network.sh), and the tests that need root run.
#
# The builds use Ninja (make where it is missing) and the compiler cache,
# whose hits and misses each build prints: a build of the same commit made in
# another folder, such as the developer's work tree, serves this one.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-tool.sh

cores=$(nproc)
test_jobs=$((2 * cores))
generator=$(kv_generator)
cache=0
if command -v ccache >/dev/null && [ -z "${CCACHE_DISABLE:-}" ]; then
    cache=1
fi
status=0
for preset in ci asan; do
    start=$SECONDS
    echo "=== ${preset}: configure and build"
    kv_fit_build_folder "build/$preset" "$generator"
    cmake --preset "$preset" -G "$generator" >/dev/null
    # The cache notes this build's own hits and misses in a log of its own:
    # its shared counters also count every other build on the machine.
    stats_log="$PWD/build/$preset/ccache-stats.log"
    : >"$stats_log"
    CCACHE_STATSLOG="$stats_log" cmake --build --preset "$preset" -j "$cores"
    built=$SECONDS
    if [ $cache -eq 1 ]; then
        awk -v preset="$preset" '
            $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits++ }
            $1 == "cache_miss" { misses++ }
            END { printf "=== %s: compiler cache %d hits, %d misses\n", preset, hits, misses }' "$stats_log"
    fi
    echo "=== ${preset}: tests"
    if ! ctest --preset "$preset" -j "$test_jobs"; then
        status=1
    fi
    echo "=== ${preset}: build $((built - start)) s, tests $((SECONDS - built)) s"
done
exit $status
