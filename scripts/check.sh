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
set -euo pipefail
cd "$(dirname "$0")/.."

cores=$(nproc)
test_jobs=$((2 * cores))
status=0
for preset in ci asan; do
    start=$SECONDS
    echo "=== ${preset}: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$cores"
    built=$SECONDS
    echo "=== ${preset}: tests"
    if ! ctest --preset "$preset" -j "$test_jobs"; then
        status=1
    fi
    echo "=== ${preset}: build $((built - start)) s, tests $((SECONDS - built)) s"
done
exit $status
