#!/usr/bin/env bash
# Builds the suite twice (the normal CI build, then with the address and
# undefined-behaviour sanitizers) and runs every test of both builds.
# Fails when either build or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
status=0
for preset in ci asan; do
    echo "=== ${preset}: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "=== ${preset}: tests"
    if ! ctest --preset "$preset" -j "$jobs"; then
        status=1
    fi
done
exit $status
