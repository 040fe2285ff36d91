#!/bin/sh
# own-network.sh PROGRAM [ARGUMENT...]
#
# Runs a test program in a network namespace of its own, whose only interface is
# its loopback interface, brought up: 127.0.0.1:3000 and the other fixed ports
# the test's programs listen on are then its alone, so such tests run side by
# side and none of them meets a server of another test or of the machine. The
# namespace goes when the program ends. Needs root (the build checks that it
# works before it runs a test this way).
exec unshare --net -- /bin/sh -c 'ip link set lo up && exec "$@"' own-network "$@"
