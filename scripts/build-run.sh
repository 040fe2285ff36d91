#!/usr/bin/env bash
# Builds the suite's programs as users run them: optimised, without tests or
# benchmarks, in build/run of the source folder. Arguments go on to
# "cmake --build" (--target NAME ... builds only those). Only what changed is
# built again.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$src/build/run"

. "$src/scripts/build-tool.sh"
generator=$(kv_generator)
kv_fit_build_folder "$build" "$generator"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF >/dev/null
fi
exec cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "$@"
