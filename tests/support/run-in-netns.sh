#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only the loopback interface up, so a
# test can use go2rtc's fixed ports (1984, 8554, 8555) while other tests run in parallel.
# As root this is a plain network namespace; otherwise a user namespace maps us to root in it.
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
else
    exec unshare --map-root-user --net -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
fi
