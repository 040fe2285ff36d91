#!/bin/sh
# Runs scripts/install-deps.sh where it can touch none of the machine's
# packages and services: as root, in a mount namespace of its own
#
#   unshare -m --propagation private installdeps-sandbox.sh WORK SCRIPT [ARG...]
#
# empty folders lie over /usr/sbin (and with it the start policy
# /usr/sbin/policy-rc.d) and over the folders of init scripts and systemd
# units, and stand-ins of this file take the place of apt-get, apt-cache,
# dpkg-query, service, systemctl and update-rc.d. KV_OUTER_MOUNT_NAMESPACE names the
# caller's mount namespace: nothing is done in that one.
#
# WORK holds what the test sets and reads:
#   machine-services  services the machine has before (one name a line)
#   policy            the start policy before the run, if there is one
#   new-services      services the packages bring (apt-get install adds them)
#   installed         when there, every package is installed already
#   owners            "SERVICE PACKAGE" lines: the package that holds the
#                     service's unit and init script (dpkg-query -S)
#   depends           "PACKAGE DEPENDENCY" lines: what apt-cache depends
#                     lists for a package; "*" stands for any package
#   install-end       how apt-get install ends: "ok", "fail" (exit 100),
#                     "term" (SIGTERM to the script, as a session's end does)
#                     or "kill" (SIGKILL to the script, as a power cut)
#   failing           names of stand-ins that fail (one a line)
#   calls             every call of a stand-in, one a line; apt-get install
#                     adds "policy <service> <answer>" for each service it
#                     would start, as a maintainer script asks the policy
#   policy-after      the start policy after the run, if there is one
set -eu

# The stand-ins, each a copy of this file under the command's name. Plain sh
# and no further programs: the script calls them often.
standins="apt-get apt-cache dpkg-query service systemctl update-rc.d"

standin() {
    name=${0##*/}
    work=$KV_SANDBOX_WORK
    echo "$name $*" >>"$work/calls"
    while read -r failing; do
        [ "$failing" != "$name" ] || exit 1
    done <"$work/failing"
    case $name in
    dpkg-query)
        if [ "${1:-}" = -S ]; then
            shift
            found=1
            for path in "$@"; do
                service=${path##*/}
                while read -r owned package; do
                    if [ "$owned" = "${service%.service}" ]; then
                        echo "$package: $path"
                        found=0
                    fi
                done <"$work/owners"
            done
            exit $found
        fi
        [ -e "$work/installed" ] || exit 1 # nothing is installed
        printf 'install ok installed'
        ;;
    apt-cache)
        [ "${1:-}" = depends ] || exit 0
        shift
        for package in "$@"; do
            [ "${package#-}" = "$package" ] || continue
            echo "$package"
            while read -r of dependency; do
                if [ "$of" = "$package" ] || [ "$of" = "*" ]; then
                    printf '  Depends: %s\n%s\n' "$dependency" "$dependency"
                fi
            done <"$work/depends"
        done
        ;;
    apt-get)
        [ "${1:-}" = install ] || exit 0
        for service in $(cat "$work/machine-services" "$work/new-services"); do
            if [ ! -e "/etc/init.d/$service" ]; then
                printf '#!/bin/sh\nexit 0\n' >"/etc/init.d/$service"
                chmod 755 "/etc/init.d/$service"
                echo "[Service]" >"/usr/lib/systemd/system/$service.service"
            fi
            answer=none
            if [ -x /usr/sbin/policy-rc.d ]; then
                answer=0
                /usr/sbin/policy-rc.d "$service" start || answer=$?
            fi
            echo "policy $service $answer" >>"$work/calls"
        done
        case $(cat "$work/install-end") in
        fail) exit 100 ;;
        term) kill -TERM "$PPID" ;;
        kill) kill -KILL "$PPID" ;;
        esac
        ;;
    esac
    exit 0
}

if [ -n "${KV_SANDBOX_WORK:-}" ]; then
    case " $standins " in
    *" ${0##*/} "*) standin "$@" ;;
    esac
fi

work=$1
script=$2
shift 2
here=$(readlink -f "$0")
if [ -z "${KV_OUTER_MOUNT_NAMESPACE:-}" ] || [ "$(readlink /proc/self/ns/mnt)" = "$KV_OUTER_MOUNT_NAMESPACE" ]; then
    echo "$0: not in a mount namespace of its own" >&2
    exit 90
fi

# /usr/sbin last: mount itself may look there for helpers.
for folder in /etc/init.d /etc/systemd/system /usr/lib/systemd/system /usr/sbin; do
    mkdir -p "$folder"
    mount -t tmpfs kv-sandbox "$folder"
done
[ "$(find /usr/sbin /etc/init.d /usr/lib/systemd/system -mindepth 1 | wc -l)" -eq 0 ]
for name in $standins; do
    cp "$here" "/usr/sbin/$name"
    # Called by its full path, the machine's program is the stand-in as well.
    if [ -f "/usr/bin/$name" ]; then
        mount --bind "/usr/sbin/$name" "/usr/bin/$name"
    fi
done
export PATH=/usr/sbin:/usr/bin:/bin KV_SANDBOX_WORK="$work"
[ "$(command -v apt-get)" = /usr/sbin/apt-get ] && [ "$(command -v service)" = /usr/sbin/service ]

touch "$work/machine-services" "$work/new-services" "$work/failing" "$work/calls" "$work/owners" "$work/depends"
for service in $(cat "$work/machine-services"); do
    printf '#!/bin/sh\nexit 0\n' >"/etc/init.d/$service"
    chmod 755 "/etc/init.d/$service"
    echo "[Service]" >"/usr/lib/systemd/system/$service.service"
done
if [ -e "$work/policy" ]; then
    cp "$work/policy" /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
fi

# The script's standard error is this one's; the shell's own note of a
# script that was killed ("Killed") goes nowhere.
status=0
exec 3>&2 2>/dev/null
(exec "$script" "$@" 2>&3) || status=$?
exec 2>&3 3>&-
if [ -e /usr/sbin/policy-rc.d ]; then
    cp /usr/sbin/policy-rc.d "$work/policy-after"
fi
exit $status
