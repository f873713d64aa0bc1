#!/usr/bin/env bash
# in-netns.sh -- runs a command inside a fresh network namespace whose only
# interface is loopback, so that broadcasts and test traffic never leave the
# machine. Already inside such a namespace, it runs the command as it is.
set -euo pipefail
if [ "$(ls /sys/class/net | grep -v '^lo$' | wc -l)" -eq 0 ]; then
  exec "$@"
fi
ns="callisk-$$-$RANDOM"
ip netns add "$ns"
trap 'ip netns delete "$ns" 2>/dev/null || true' EXIT
ip -n "$ns" link set lo up
ip -n "$ns" route add default dev lo src 127.0.0.1
ip netns exec "$ns" "$@"
