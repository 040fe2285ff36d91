#!/usr/bin/env bash
# Builds the suite's programs (an optimised build without tests or benchmarks,
# in build/run), lays out a program folder (default: ~/Korvel) and starts the
# suite in it through start-suite.sh. A second run builds only what changed.
# Installing again keeps the folder's settings, stored users and user folders.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
folder="${1:-$HOME/Korvel}"
build="$src/build/run"

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --install "$build" --prefix "$folder" >/dev/null
echo "Program folder: $folder"

exec "$src/scripts/start-suite.sh" "$folder"
