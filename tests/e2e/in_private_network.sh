#!/bin/sh
# Runs a command in a loopback-only network namespace of its own when this machine allows it
# (root with unshare), so a real gateway on its fixed port 18889 cannot meet another test's.
# Otherwise runs the command as it is.
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "# no private network namespace here; running in the host's network" >&2
exec "$@"
