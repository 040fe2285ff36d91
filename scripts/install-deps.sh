#!/usr/bin/env bash
# Installs every Debian 12 package the suite needs to build, run and test.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
    build-essential cmake ccache pkg-config git
    qtbase5-dev qtbase5-dev-tools libqt5sql5-sqlite libqt5sql5-psql libqt5svg5-dev
    libqt5webkit5-dev
    libhtmlcxx-dev libxml2-dev zlib1g-dev libminizip-dev libssl-dev openssl zip
    sqlite3 libsqlite3-dev # kv_sync_server binds its bulk statements on SQLite directly
    libpq-dev # and reads its replies from PostgreSQL directly
    libstemmer-dev hunspell-ru wamerican
    xvfb xauth trayer imagemagick xdotool
    fonts-dejavu-core
    clang libclang-rt-dev
    nginx-light wrk # bench_server's reference server and load generator
    postgresql # kv_sync_server's shared store; tests start a private server of their own
    linux-perf # profiling the benchmarks
    chromium libqt5websockets5-dev # the html folder's pages, tested in a headless browser driven over its debugging protocol
    iproute2 tcpdump # the three-host tests: network namespaces joined by virtual Ethernet, and a packet capture
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
