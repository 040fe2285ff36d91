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
# The suite's synchronisation server beside it: the same port on 127.0.0.2, vouched
# for by the account server.
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
if [ -x ./kv_account_server ]; then
    port=$(sed -n 's/^serverPort=//p' configs.ini | head -n 1)
    port="${port:-9963}"
    ./kv_account_server --port "$port" --database account.db3 &
    pids+=($!)
    if [ -x ./kv_sync_server ]; then
        ./kv_sync_server --address 127.0.0.2 --port "$port" --accounts "127.0.0.1:$port" \
            --database syncserver.db3 &
        pids+=($!)
    fi
fi
if [ -x ./kv_tray ]; then
    ./kv_tray
else
    echo "kv_tray is not built yet; the folder holds: $(ls -m)"
fi
