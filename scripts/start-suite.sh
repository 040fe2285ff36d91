#!/usr/bin/env bash
# Starts the suite in a laid-out program folder (see run.sh): the account
# server stand-in on 127.0.0.1 and the synchronisation server on 127.0.0.2,
# both on the network/serverPort of the folder's configs.ini, then kv_tray,
# which starts the rest. The script ends when the user's kv_tray has ended
# (a change of user or an update starts a new one, which it waits for), and
# takes the two servers with it.
set -euo pipefail
if [ $# -ne 1 ] || [ ! -f "$1/configs.ini" ]; then
    echo "usage: $0 PROGRAM_FOLDER (a folder laid out by cmake --install)" >&2
    exit 2
fi
cd "$1"

port=$(sed -n 's/^serverPort=//p' configs.ini | head -n 1)
port="${port:-9963}"
servers=()
stop_servers() {
    for pid in "${servers[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${servers[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
}
trap stop_servers EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

if [ -x ./kv_account_server ]; then
    ./kv_account_server --port "$port" --database account.db3 &
    servers+=($!)
fi
if [ -x ./kv_sync_server ]; then
    ./kv_sync_server --address 127.0.0.2 --port "$port" --database syncserver.db3 \
        --accounts "127.0.0.1:$port" &
    servers+=($!)
fi

if [ ! -x ./kv_tray ]; then
    echo "kv_tray is not built yet; the folder holds: $(ls -m)"
    exit 0
fi
# The end of the session (SIGTERM) or Ctrl+C reaches kv_tray as its own end.
./kv_tray &
tray=$!
ending=0
trap 'ending=1; kill -TERM "$tray" 2>/dev/null || true' TERM INT
while kill -0 "$tray" 2>/dev/null; do
    wait "$tray" 2>/dev/null || true
done
[ "$ending" -eq 0 ] || exit 0

# A change of user or an installed update starts kv_tray anew (an update
# through the patcher, which starts it once the files are in place); the
# servers stay while either runs.
temp="${TMPDIR:-/tmp}"
here="$(pwd -P)"
tray_running() {
    local lock pid exe
    for lock in "$temp/KorvelTemp/kv_tray.lock" "$temp/KorvelTemp-$(id -u)/kv_tray.lock"; do
        [ -f "$lock" ] || continue
        pid=$(head -n 1 "$lock" 2>/dev/null || true)
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            return 0
        fi
    done
    # One readlink for every process: a subshell per process takes seconds
    # on a machine that runs many.
    local exes
    exes=$(readlink /proc/[0-9]*/exe 2>/dev/null || true)
    grep -qxF "$here/patcher" <<<"$exes" && return 0
    return 1
}
quiet=0
while [ "$ending" -eq 0 ] && [ "$quiet" -lt 3 ]; do
    if tray_running; then
        quiet=0
    else
        quiet=$((quiet + 1))
    fi
    sleep 1
done
