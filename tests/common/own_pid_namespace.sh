#!/bin/sh
# Runs a test in a PID namespace of its own, with its own /proc, so that processes it ends by
# name are only the ones it started. Root gets the namespace directly; any other user through a
# user namespace of its own.
if [ "$(id -u)" = 0 ]; then
  exec unshare --pid --fork --mount-proc --kill-child "$@"
fi
exec unshare --user --map-root-user --pid --fork --mount-proc --kill-child "$@"
