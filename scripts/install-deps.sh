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
# after the next boot, however the run ends (a failed install, Ctrl+C and
# SIGTERM too). A service the machine had before is left as it was, and so is
# one that came by other means meanwhile (its unit belongs to no package this
# run, or a run killed before it, installs or brings along).
#
# Exits with 0 when everything is installed and nothing of such a service is
# left; when the install failed or was interrupted, with that status (apt-get's,
# 130 for Ctrl+C, 143 for SIGTERM); else, when a service could not be stopped
# or disabled or the start policy not removed, with 1. Standard error says what
# failed.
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

# Debian's maintainer scripts start a service through invoke-rc.d or
# deb-systemd-invoke, which first ask /usr/sbin/policy-rc.d: while the
# packages install, a policy of ours refuses to start any service the machine
# did not have. A policy the machine has already is its owner's and stays;
# what it lets start is stopped at the end. Ours is known by its second line:
# one left by a run that was killed (SIGKILL, a power cut) is no owner's, and
# is replaced and removed as this run's own, even when nothing is missing.
policy=/usr/sbin/policy-rc.d
policy_mark="# Written by Korvel's scripts/install-deps.sh for the time of its install, and"
installs_mark="# It installs:"
leftover=0
if [ -e "$policy" ] && grep -qxF "$policy_mark" "$policy" 2>/dev/null; then
    leftover=1
fi
# The packages whose services count as this install's: what is missing, and
# what a killed run was installing (its policy names them; one of an older
# script does not, and any package of the lists may then be its).
installing=("${missing[@]}")
if [ $leftover -eq 1 ]; then
    if grep -q "^$installs_mark" "$policy"; then
        read -r -a killed_run <<<"$(sed -n "s/^$installs_mark//p" "$policy" | head -n 1)"
    else
        killed_run=("${packages[@]}" "${test_packages[@]}")
    fi
    installing+=("${killed_run[@]}")
fi
if [ ${#missing[@]} -eq 0 ] && [ $leftover -eq 0 ]; then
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

# The services the machine had: a killed run's policy lists those of the
# machine before that run, so the services that run installed count as new
# ones here. A list cut short (no "exit 101" after it) names too few: then
# the machine's services now count as its own, and the run does not end well.
before="$(services)"
told_apart=1
if [ $leftover -eq 1 ]; then
    if [ "$(tail -n 1 "$policy")" = "exit 101" ] && grep -qx '" in' "$policy"; then
        before="$(awk '$0 == "\" in" { exit } listed && NF { print } $0 == "case \"" { listed = 1 }' "$policy" \
            | LC_ALL=C sort -u)"
    else
        echo "$0: $policy, left by a run of this script that did not end, is cut short: the services" \
            "that run installed cannot be told from the machine's own, and are left as they are" >&2
        told_apart=0
    fi
fi

# The packages the install brings: those it installs and every package they
# depend on, as apt knows them. Asked once, when a new service is found.
brought=""
brought_packages() {
    if [ -z "$brought" ] && [ ${#installing[@]} -gt 0 ]; then
        brought="$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances "${installing[@]}" 2>/dev/null | grep -v '^[ <]' | LC_ALL=C sort -u)"
    fi
    printf '%s\n' "$brought"
}
# The packages that hold the service's unit or init script, as dpkg says.
owners_of() {
    local path
    for path in "/etc/init.d/$1" "/etc/systemd/system/$1.service" "/lib/systemd/system/$1.service" \
        "/usr/lib/systemd/system/$1.service"; do
        [ -e "$path" ] || continue
        dpkg-query -S "$path" 2>/dev/null | grep -v '^diversion by ' | sed -n 's|: /.*||p' | tr ',' '\n' |
            sed 's/^ *//; s/:.*//'
    done | LC_ALL=C sort -u
}

has_unit() {
    local folder
    for folder in /etc/systemd/system /lib/systemd/system /usr/lib/systemd/system; do
        [ -e "$folder/$1.service" ] && return 0
    done
    return 1
}

own_policy=0

# However the run ends, each service new to the machine is stopped and not
# started at boot: systemctl disable turns its unit off, update-rc.d its init
# script (also where systemd does not run), and each of them that applies
# must succeed. What failed is said, and a run that would have ended well
# ends with 1.
finish() {
    local status=$1 service item said disablers owners undone=$told_apart
    local -a failed
    trap '' INT TERM HUP
    set +e
    for service in $(LC_ALL=C comm -13 <(echo "$before") <(services)); do
        owners="$(owners_of "$service")"
        if [ -z "$owners" ] || [ -z "$(LC_ALL=C comm -12 <(echo "$owners") <(brought_packages))" ]; then
            said="no package holds its unit"
            [ -n "$owners" ] && said="its unit is of $(echo $owners | sed 's/ /, /g')"
            echo "$0: the service $service is new, but came with no package of this install ($said);" \
                "it is left as it is"
            continue
        fi
        failed=()
        disablers=0
        "${as_root[@]}" service "$service" stop >/dev/null 2>&1 || failed+=("'service $service stop'")
        if has_unit "$service" && command -v systemctl >/dev/null; then
            disablers=$((disablers + 1))
            "${as_root[@]}" systemctl disable --quiet "$service" >/dev/null 2>&1 \
                || failed+=("'systemctl disable $service'")
        fi
        if [ -x "/etc/init.d/$service" ] && command -v update-rc.d >/dev/null; then
            disablers=$((disablers + 1))
            "${as_root[@]}" update-rc.d "$service" disable >/dev/null 2>&1 \
                || failed+=("'update-rc.d $service disable'")
        fi
        if [ $disablers -eq 0 ]; then
            failed+=("disabling it (there is neither systemctl nor update-rc.d)")
        fi
        if [ ${#failed[@]} -eq 0 ]; then
            echo "$0: the service $service came with the packages; it is stopped and disabled"
            continue
        fi
        said=""
        for item in "${failed[@]}"; do
            said+="${said:+ and }$item"
        done
        echo "$0: the service $service came with the packages, but $said failed:" \
            "it may be running, or start at boot" >&2
        undone=0
    done
    if [ $own_policy -eq 1 ] && ! "${as_root[@]}" rm -f "$policy"; then
        echo "$0: could not remove $policy, which keeps new services from starting: remove it by hand" >&2
        undone=0
    fi
    if [ "$status" -eq 0 ] && [ $undone -eq 0 ]; then
        status=1
    fi
    exit "$status"
}
trap 'finish $?' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

if [ ! -e "$policy" ]; then
    own_policy=1
elif [ $leftover -eq 1 ]; then
    echo "$0: $policy was left by a run of this script that did not end; it is replaced, and removed at the end"
    own_policy=1
fi
if [ $own_policy -eq 1 ]; then
    "${as_root[@]}" tee "$policy" >/dev/null <<EOF
#!/bin/sh
$policy_mark
# removed after it: services new to the machine do not start.
$installs_mark ${installing[*]}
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

if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    "${as_root[@]}" apt-get update -qq
    "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
