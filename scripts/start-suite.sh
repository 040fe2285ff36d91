#!/usr/bin/env bash
# Starts the suite in a laid-out program folder (see run.sh): the account
# server on 127.0.0.1 and the synchronisation server on 127.0.0.2,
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
# servers stay while either runs. Each holds a lock file with its process id
# for its whole run, and each that starts the next waits until that one holds
# its lock, so one of them is always seen: every process seen holding a lock
# keeps the session until it has ended. Only shell built-ins run in a look,
# which stays quick on a busy machine.
temp="${TMPDIR:-/tmp}"
locks=()
for folder in "$temp/KorvelTemp" "$temp/KorvelTemp-$EUID"; do
    locks+=("$folder/kv_tray.lock" "$folder/patcher.lock")
done
declare -A seen=(["$tray"]=1)
# A process that has ended but is not reaped yet counts as ended.
alive() {
    local stat=
    kill -0 "$1" 2>/dev/null || return 1
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
    [[ "${stat##*) }" != Z* ]]
}
session_running() {
    local lock pid running=1
    for lock in "${locks[@]}"; do
        pid=
        [ -f "$lock" ] && read -r pid 2>/dev/null <"$lock"
        [[ "$pid" =~ ^[0-9]+$ ]] && seen[$pid]=1
    done
    for pid in "${!seen[@]}"; do
        if alive "$pid"; then
            running=0
        else
            unset "seen[$pid]"
        fi
    done
    return "$running"
}
# Two quiet looks in a row end the session.
quiet=0
while [ "$ending" -eq 0 ]; do
    if session_running; then
        quiet=0
    else
        quiet=$((quiet + 1))
        [ "$quiet" -lt 2 ] || break
    fi
    sleep 0.25
done
