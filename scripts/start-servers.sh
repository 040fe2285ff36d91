#!/usr/bin/env bash
# Runs the account server and the synchronisation server for devices on other
# computers, over TLS, until it is stopped (Ctrl+C or SIGTERM ends both, and
# the script with 0); when either ends on its own, it stops the other too.
#
#   scripts/start-servers.sh ACCOUNTS SYNC CERT KEY
#
# ACCOUNTS and SYNC say where each server listens: NAME=ADDRESS (devices reach
# it by NAME) or ADDRESS alone (devices use the address). The two share one
# port, so they need two addresses. CERT (PEM, its chain may follow it) must
# name both NAMEs or addresses (a wildcard only as a whole first label, as in
# *.example.org) and be signed by KV_SERVERS_CA (or an authority of the
# system's); KEY is its private key (PEM).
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
    sed -n '6,26p' "$0" | sed 's/^# \{0,1\}//' >&2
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
# The DNS names the certificate holds (its subject's common name when it has
# none), in lower case.
dns_names() {
    local names
    names="$(openssl x509 -in "$cert" -noout -ext subjectAltName 2>/dev/null | tail -n +2 | tr ',' '\n' |
        sed -n 's/^[[:space:]]*DNS://p')"
    [ -n "$names" ] ||
        names="$(openssl x509 -in "$cert" -noout -subject -nameopt multiline | sed -n 's/^ *commonName *= //p')"
    printf '%s\n' "${names,,}"
}
# openssl takes a wildcard anywhere in a name's first label (acc*.example.org);
# the devices only as the whole label (*.example.org), and so must the check.
names_as_devices_do() {
    local wanted="${1,,}" entry
    [[ "$wanted" =~ ^[0-9.]+$ || "$wanted" == *:* ]] && return 0
    while IFS= read -r entry; do
        [ "$entry" = "$wanted" ] && return 0
        [[ "$entry" == '*.'*.* && "$wanted" == ?*.* && "${entry#\*.}" == "${wanted#*.}" ]] && return 0
    done < <(dns_names)
    return 1
}
for server_name in "$accounts_name" "$sync_name"; do
    names_server "$server_name" || {
        echo "$0: the certificate in $cert does not name $server_name (devices reach a server by that name)" >&2
        exit 2
    }
    names_as_devices_do "$server_name" || {
        echo "$0: the certificate in $cert names $server_name only by a partial wildcard, which devices refuse:" \
            "a wildcard must be the whole first label (*.${server_name#*.})" >&2
        exit 2
    }
done
# Devices check the chain too: the certificate must be signed by the authority
# they are given (KV_SERVERS_CA, which only then is trusted) or by one of the
# system's. A chain after the certificate in its file helps, as the servers
# send it. The dates the servers check themselves, and say so. An authority
# file without a certificate is the synchronisation server's to refuse.
pem_certificates() { # $1: the first one, or the rest
    awk -v part="$1" '/-----BEGIN CERTIFICATE-----/ { n++ } n && ((part == "first") == (n == 1))' "$cert"
}
verify_chain() {
    local trusted=()
    [ -n "$ca" ] && trusted=(-CAfile "$ca" -no-CApath -no-CAstore)
    if [ -n "$(pem_certificates rest)" ]; then
        openssl verify -purpose sslserver -no_check_time "${trusted[@]}" -untrusted <(pem_certificates rest) \
            <(pem_certificates first) 2>&1
    else
        openssl verify -purpose sslserver -no_check_time "${trusted[@]}" <(pem_certificates first) 2>&1
    fi
}
if [ -z "$ca" ] || openssl x509 -in "$ca" -noout 2>/dev/null; then
    answer="$(verify_chain)" || {
        reason="$(printf '%s\n' "$answer" | sed -n 's/^error [0-9]* at [0-9]* depth lookup: //p' | head -n 1)"
        if [ -n "$ca" ]; then
            echo "$0: the certificate in $cert is not signed by the authority in $ca (KV_SERVERS_CA), so" \
                "devices that trust it refuse both servers: ${reason:-$answer}" >&2
        else
            echo "$0: the certificate in $cert is not signed by an authority of this system, so devices refuse" \
                "both servers; name the authority of your own in KV_SERVERS_CA: ${reason:-$answer}" >&2
        fi
        exit 2
    }
fi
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

# Each server's standard output passes through as it is; the line of its
# bound ("at most N connections at once"), the last it prints at its start,
# is also told on descriptor 3, and so is its end before that line.
events="$(mktemp -d)"
mkfifo "$events/fifo"
exec 3<>"$events/fifo"
rm -r "$events"
pass_on() { # $1: the server's name
    trap '' INT # Ctrl+C reaches the servers; what they still write goes on
    local line
    while IFS= read -r line; do
        printf '%s\n' "$line"
        if [[ "$line" == *" connections at once ("* ]]; then
            echo "$1 listening" >&3
            exec cat
        fi
    done
    echo "$1 ended" >&3
}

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
# A stop asked for ends well.
trap 'exit 0' TERM INT

# The synchronisation server asks its device checks from its own address,
# and the account server answers them to that address alone.
"$bin/kv_account_server" --address "$accounts_address" --port "$port" --tls-cert "$cert" --tls-key "$key" \
    --database "$folder/account.db3" --srv "$sync_name" --sync-servers "$sync_address" > >(pass_on accounts) 3>&- &
servers+=($!)
"$bin/kv_sync_server" --address "$sync_address" --port "$port" --tls-cert "$cert" --tls-key "$key" \
    --accounts "$accounts_host:$port" "${ca_option[@]}" --database "$sync_database" > >(pass_on sync) 3>&- &
servers+=($!)

# Where things are once both listen; a server that ended first (its start
# checks failed, its message said why) ends the script.
listening=0
while [ "$listening" -lt 2 ] && read -r event <&3; do
    case "$event" in
    *" listening") listening=$((listening + 1)) ;;
    *) break ;;
    esac
done
if [ "$listening" -eq 2 ]; then
    echo "Data and logs: $folder; devices: network/serverIp=$accounts_name, network/serverPort=$port"
    echo "Users: $bin/kv_account_server --database $folder/account.db3 --confirm LOGIN (or --list-users)"
fi

# A server that ends now was not stopped by this script: it says which and
# how, and ends with that server's exit status, or with 1 for one that ended
# with 0 or was killed by a signal.
# (Bash's own note of a server killed by a signal is left out for that.)
code=0
ended=""
wait -n -p ended "${servers[@]}" 2>/dev/null || code=$?
names=(kv_account_server kv_sync_server)
which=1
[ "$ended" = "${servers[0]}" ] && which=0
how="exit status $code"
[ "$code" -gt 128 ] && how="killed by SIG$(kill -l $((code - 128)))"
echo "$0: ${names[$which]} ended on its own ($how); ${names[$((1 - which))]} is stopped too" >&2
if [ "$code" -eq 0 ] || [ "$code" -gt 128 ]; then
    code=1
fi
exit "$code"
