#!/usr/bin/env bash
# Runs the account server and the synchronisation server for devices on other
# computers, over TLS, until it is stopped (Ctrl+C or SIGTERM ends both); when
# either server ends, the other is stopped and the script ends with its code.
#
#   scripts/start-servers.sh ACCOUNTS SYNC CERT KEY
#
# ACCOUNTS and SYNC say where each server listens: NAME=ADDRESS (devices reach
# it by NAME) or ADDRESS alone (devices use the address). The two share one
# port, so they need two addresses. CERT (PEM, its chain may follow it) must
# name both NAMEs or addresses; KEY is its private key (PEM).
#
# Environment:
#   KV_SERVERS_FOLDER  where the data and logs live (default ~/KorvelServers)
#   KV_SERVERS_PORT    the port of both servers (default 9963)
#   KV_SERVERS_CA      PEM file of a private authority that signed CERT, so the
#                      synchronisation server trusts the account server
#   KV_SYNC_DATABASE   postgresql://USER@HOST[:PORT]/DATABASE instead of the
#                      SQLite file (the password from PGPASSWORD or ~/.pgpass)
#   KV_SERVERS_BIN     a folder holding both servers, built before; without it
#                      they are built first (optimised, in build/run, as run.sh
#                      does)
#
# Relative paths are taken from the folder the script is started in.
set -euo pipefail
if [ $# -ne 4 ]; then
    sed -n '6,24p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
src="$(cd "$(dirname "$0")/.." && pwd)"
# Every path is made absolute here, before the script changes folder.
folder="$(realpath -m "${KV_SERVERS_FOLDER:-$HOME/KorvelServers}")"
port="${KV_SERVERS_PORT:-9963}"

# NAME=ADDRESS or ADDRESS: sets $address and $name.
split() {
    if [[ "$1" == *=* ]]; then
        name="${1%%=*}"
        address="${1#*=}"
    else
        name="$1"
        address="$1"
    fi
    if [ -z "$name" ] || [ -z "$address" ]; then
        echo "$0: \"$1\" is neither NAME=ADDRESS nor ADDRESS" >&2
        exit 2
    fi
}
split "$1"
accounts_name="$name" accounts_address="$address"
split "$2"
sync_name="$name" sync_address="$address"
cert="$(realpath -m "$3")"
key="$(realpath -m "$4")"
ca=""
[ -n "${KV_SERVERS_CA:-}" ] && ca="$(realpath -m "$KV_SERVERS_CA")"
for file in "$cert" "$key" ${ca:+"$ca"}; do
    [ -r "$file" ] || { echo "$0: cannot read $file" >&2; exit 2; }
done
# Devices check the certificate against the name they reach each server by:
# one that does not name it would fail every device.
names_server() {
    local option=-checkhost answer
    [[ "$1" =~ ^[0-9.]+$ || "$1" == *:* ]] && option=-checkip
    answer="$(openssl x509 -in "$cert" -noout "$option" "$1" 2>&1)" || {
        echo "$0: no certificate could be read from $cert: $answer" >&2
        exit 2
    }
    [[ "$answer" == *" does match certificate"* ]]
}
for server_name in "$accounts_name" "$sync_name"; do
    names_server "$server_name" || {
        echo "$0: the certificate in $cert does not name $server_name (devices reach a server by that name)" >&2
        exit 2
    }
done
# An IPv6 address goes in brackets where a port follows it.
accounts_host="$accounts_name"
[[ "$accounts_host" == *:* ]] && accounts_host="[$accounts_host]"

if [ -n "${KV_SERVERS_BIN:-}" ]; then
    bin="$(realpath -m "$KV_SERVERS_BIN")"
else
    echo "Building kv_account_server and kv_sync_server in $src/build/run (the first time takes a few minutes)..."
    "$src/scripts/build-run.sh" --target kv_account_server kv_sync_server >/dev/null
    bin="$src/build/run/bin"
fi

mkdir -p -m 700 "$folder"
cd "$folder"
sync_database="${KV_SYNC_DATABASE:-$folder/syncserver.db3}"
ca_option=()
[ -n "$ca" ] && ca_option=(--accounts-ca "$ca")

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

"$bin/kv_account_server" --address "$accounts_address" --port "$port" --tls-cert "$cert" --tls-key "$key" \
    --database "$folder/account.db3" --srv "$sync_name" &
servers+=($!)
"$bin/kv_sync_server" --address "$sync_address" --port "$port" --tls-cert "$cert" --tls-key "$key" \
    --accounts "$accounts_host:$port" "${ca_option[@]}" --database "$sync_database" &
servers+=($!)
echo "Data and logs: $folder; devices: network/serverIp=$accounts_name, network/serverPort=$port"
echo "Users: $bin/kv_account_server --database $folder/account.db3 --confirm LOGIN (or --list-users)"

code=0
wait -n "${servers[@]}" || code=$?
exit "$code"
