#!/bin/sh
# Runs a test in PID and network namespaces of its own: with its own /proc, the processes it ends
# by name are only the ones it started; with its own loopback, the service's fixed TCP port is
# free whatever else runs on the machine. Root gets the namespaces directly; any other user
# through a user namespace of its own. A new network namespace has only a loopback device, down.
PATH="$PATH:/usr/sbin:/sbin"
# ORVEL_OWN_NETWORK_NAMESPACE tells a test that it may change its network's settings.
inside='ip link set lo up || { echo "own_namespaces: cannot bring up the loopback" >&2; exit 125; }
ORVEL_OWN_NETWORK_NAMESPACE=1 exec "$@"'
if [ "$(id -u)" = 0 ]; then
  exec unshare --pid --net --fork --mount-proc --kill-child sh -c "$inside" sh "$@"
fi
exec unshare --user --map-root-user --pid --net --fork --mount-proc --kill-child \
  sh -c "$inside" sh "$@"
