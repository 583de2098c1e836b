#!/usr/bin/env bash
# Runs a command on a virtual X server of its own (1920 × 1080, 24 bits per pixel) that only
# holders of its fresh authority cookie may use, and ends the server afterwards. Tests start side
# by side: when another server takes the display number chosen in the moment between the choice
# and the start, the next free number is tried (xvfb-run -a gives up there and fails the test).
set -uo pipefail
limit="${OSTREL_XVFB_START_LIMIT:-60}"
dir="$(mktemp -d)"
server=""
cleanup() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null
        wait "$server" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

export XAUTHORITY="$dir/Xauthority"
cookie="$(mcookie)"
number=99
for _ in $(seq 1 20); do
    while [ -e "/tmp/.X$number-lock" ] || [ -e "/tmp/.X11-unix/X$number" ]; do
        number=$((number + 1))
    done
    : > "$XAUTHORITY"
    xauth -q -f "$XAUTHORITY" add ":$number" . "$cookie"
    # -noreset: the probe below is the server's first client, and a server that resets when its
    # last client leaves would be resetting (its properties cleared, connections refused) just as
    # the command's first client arrives.
    Xvfb ":$number" -nolisten tcp -noreset -auth "$XAUTHORITY" -screen 0 1920x1080x24 > "$dir/server.log" 2>&1 &
    server=$!
    # Ready once it answers; gone when another server holds the number.
    deadline=$((SECONDS + limit))
    while kill -0 "$server" 2>/dev/null && ! xdpyinfo -display ":$number" > /dev/null 2>&1; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "run-with-xvfb.sh: the X server :$number did not answer within $limit s" >&2
            cat "$dir/server.log" >&2
            exit 1
        fi
        sleep 0.1
    done
    if kill -0 "$server" 2>/dev/null; then
        break
    fi
    wait "$server" 2>/dev/null
    server=""
    number=$((number + 1))
done
if [ -z "$server" ]; then
    echo "run-with-xvfb.sh: no X server could be started" >&2
    cat "$dir/server.log" >&2
    exit 1
fi

DISPLAY=":$number" "$@"
