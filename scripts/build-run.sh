#!/usr/bin/env bash
# Builds the suite's programs as users run them: optimised, without tests or
# benchmarks, in build/run of the source folder. Arguments go on to
# "cmake --build" (--target NAME ... builds only those). Only what changed is
# built again.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$src/build/run"

# With nothing changed, Ninja is done in a fraction of a second; make runs
# every target's moc step and dependency check again, seconds in all.
generator="Unix Makefiles"
if command -v ninja >/dev/null; then
    generator=Ninja
fi
# A build folder made for the other build tool is made afresh.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qxF "CMAKE_GENERATOR:INTERNAL=$generator" "$build/CMakeCache.txt"; then
    rm -rf "$build"
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF >/dev/null
fi
exec cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "$@"
