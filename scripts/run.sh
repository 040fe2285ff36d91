#!/usr/bin/env bash
# Builds the suite's programs (an optimised build without tests or benchmarks,
# in build/run), lays out a program folder (default: ~/Korvel) and starts the
# suite's entry program in it. A second run builds only what changed.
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

cd "$folder"
# The local account server stand-in, when the folder has one, on the port that
# configs.ini names.
if [ -x ./kv_account_server ]; then
    port=$(sed -n 's/^serverPort=//p' configs.ini | head -n 1)
    ./kv_account_server --port "${port:-9963}" --database account.db3 &
    trap 'kill $! 2>/dev/null || true' EXIT
fi
if [ -x ./kv_tray ]; then
    ./kv_tray
else
    echo "kv_tray is not built yet; the folder holds: $(ls -m)"
fi
