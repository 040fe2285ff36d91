#!/usr/bin/env bash
# Installs the Debian 12 packages the suite needs:
#
#   scripts/install-deps.sh            what the programs need to build and run
#   scripts/install-deps.sh --tests    that, and what the tests and benchmarks
#                                      need besides
#
# Safe to run again: only what is missing is installed, through apt-get (with
# sudo when not run as root).
#
# The suite needs no system service: the tests and benchmarks start nginx and
# PostgreSQL servers of their own. A service that comes with a package
# installed here (nginx and postgresql do) is neither started during the
# install nor left enabled, so nothing of it listens on the machine, now or
# after the next boot. A service the machine had before is left as it was.
set -euo pipefail

usage() {
    echo "usage: $0 [--tests]" >&2
    exit 2
}
tests=0
case $# in
0) ;;
1) [ "$1" = --tests ] || usage; tests=1 ;;
*) usage ;;
esac

packages=(
    build-essential cmake ninja-build ccache pkg-config git
    qtbase5-dev qtbase5-dev-tools libqt5sql5-sqlite libqt5sql5-psql libqt5svg5-dev
    libqt5webkit5-dev
    libhtmlcxx-dev libxml2-dev zlib1g-dev libminizip-dev libssl-dev
    sqlite3 libsqlite3-dev # kv_sync_server binds its bulk statements on SQLite directly
    libpq-dev # and reads its replies from PostgreSQL directly
    fonts-dejavu-core
    openssl zip # scripts/make-update, and the certificates of scripts/start-servers.sh
)
test_packages=(
    libstemmer-dev hunspell-ru wamerican # the stemmer's reference test and benchmark
    xvfb xauth trayer imagemagick xdotool libx11-dev # windows on a desktop of the tests' own
    clang libclang-rt-dev # scripts/fuzz.sh
    lld # links the test programs
    nginx-light wrk # bench_server's reference server and load generator
    postgresql # kv_sync_server's shared store; tests start a private server of their own
    linux-perf # profiling the benchmarks
    chromium libqt5websockets5-dev # the html folder's pages, tested in a headless browser driven over its debugging protocol
    iproute2 tcpdump # network namespaces (three-host tests, fixed ports) and a packet capture
)
if [ $tests -eq 1 ]; then
    packages+=("${test_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi

# The services on the machine, by name: SysV init scripts and systemd service
# units (not templates such as postgresql@).
services() {
    {
        find /etc/init.d -mindepth 1 -maxdepth 1 -type f -perm -u=x -printf '%f\n' 2>/dev/null
        find /etc/systemd/system /lib/systemd/system /usr/lib/systemd/system -maxdepth 1 \
            -name '*.service' ! -name '*@.service' -printf '%f\n' 2>/dev/null | sed 's/\.service$//'
    } | LC_ALL=C sort -u
}
before="$(services)"

# Debian's maintainer scripts start a service through invoke-rc.d or
# deb-systemd-invoke, which first ask /usr/sbin/policy-rc.d: while the
# packages install, a policy of ours refuses to start any service the machine
# did not have. A policy the machine has already is its owner's and stays;
# what it lets start is stopped below.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    trap '"${as_root[@]}" rm -f "$policy"' EXIT
    "${as_root[@]}" tee "$policy" >/dev/null <<EOF
#!/bin/sh
# Written by Korvel's scripts/install-deps.sh for the time of its install, and
# removed after it: services new to the machine do not start.
while [ \$# -gt 0 ] && [ "\${1#--}" != "\$1" ]; do shift; done
case "
$before
" in
*"
\${1%.service}
"*) exit 0 ;;
esac
exit 101
EOF
    "${as_root[@]}" chmod 755 "$policy"
fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

# Each new service stopped, and not started at boot: systemctl disable handles
# the unit and the init script alike, and works without a running systemd;
# update-rc.d serves machines without systemd.
for service in $(LC_ALL=C comm -13 <(echo "$before") <(services)); do
    "${as_root[@]}" service "$service" stop >/dev/null 2>&1 || true
    if command -v systemctl >/dev/null; then
        "${as_root[@]}" systemctl disable --quiet "$service" >/dev/null 2>&1 || true
    fi
    if [ -x "/etc/init.d/$service" ] && command -v update-rc.d >/dev/null; then
        "${as_root[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || true
    fi
    echo "$0: the service $service came with the packages; it is stopped and disabled"
done
