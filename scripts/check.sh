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

configure() { # PRESET
    kv_fit_build_folder "build/$1" "$generator"
    cmake --preset "$1" -G "$generator" >/dev/null
}

# The cache notes each build's own hits and misses in a log of its own: its
# shared counters also count every other build on the machine.
build() { # PRESET [COMMAND PREFIX...]
    local preset=$1
    shift
    local stats_log="$PWD/build/$preset/ccache-stats.log"
    : >"$stats_log"
    CCACHE_STATSLOG="$stats_log" "$@" cmake --build --preset "$preset" -j "$cores"
}

cache_line() { # PRESET
    [ $cache -eq 1 ] || return 0
    awk -v preset="$1" '
        $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits++ }
        $1 == "cache_miss" { misses++ }
        END { printf "=== %s: compiler cache %d hits, %d misses\n", preset, hits, misses }' "build/$1/ccache-stats.log"
}

echo "=== ci: configure and build"
start=$SECONDS
configure ci
build ci
ci_built=$SECONDS
cache_line ci

# The sanitizer build runs beside the CI build's tests, at the lowest
# priority: those tests mostly wait on the programs, servers and timers they
# drive, and the build takes only the processor time they leave. Its output
# follows theirs.
configure asan
asan_log=build/asan/build.log
build asan nice -n 19 >"$asan_log" 2>&1 &
asan_build=$!
echo "=== ci: tests (the asan build runs beside them)"
if ! ctest --preset ci -j "$test_jobs"; then
    status=1
fi
ci_tested=$SECONDS
echo "=== ci: build $((ci_built - start)) s, tests $((ci_tested - ci_built)) s"

echo "=== asan: build"
asan_failed=0
wait $asan_build || asan_failed=1
cat "$asan_log"
asan_built=$SECONDS
if [ $asan_failed -eq 1 ]; then
    echo "=== asan: the build failed"
    exit 1
fi
cache_line asan
echo "=== asan: tests"
if ! ctest --preset asan -j "$test_jobs"; then
    status=1
fi
echo "=== asan: build $((asan_built - ci_built)) s (of which $((ci_tested - ci_built)) s beside the ci tests)," \
    "tests $((SECONDS - asan_built)) s"
exit $status
