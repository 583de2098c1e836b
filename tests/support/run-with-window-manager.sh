#!/usr/bin/env bash
# Runs a command on the X display in $DISPLAY with a real window manager (openbox) managing it, so
# tests see window placement, stacking and input the way a desktop gives them. Starts the command
# only once the manager focuses a newly mapped window (it announces itself on the root window well
# before it manages anything; a window mapped in between is never focused), and ends it after.
set -euo pipefail
: "${DISPLAY:?run-with-window-manager.sh needs an X display}"
config="$(mktemp -d)"
probe=""
cleanup() {
    [ -n "$probe" ] && kill "$probe" 2>/dev/null || true
    kill "$wm" 2>/dev/null || true
    wait "$wm" 2>/dev/null || true
    rm -rf "$config"
}
trap cleanup EXIT
XDG_CONFIG_HOME="$config" openbox --sm-disable >/dev/null 2>&1 &
wm=$!

# The id of the window titled $1, if one is mapped.
window_titled() {
    xwininfo -root -tree 2>/dev/null | awk -v title="\"$1\":" '!found && $2 == title { print $1; found = 1 }'
}

active_window() {
    xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | sed -n 's/.*# \(0x[0-9a-f]*\).*/\1/p'
}

ready=0
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ] && [ "$ready" = 0 ]; do
    # A probe window; the manager is ready when it makes the probe the active window.
    xmessage -title ostrel-wm-probe -timeout 60 probe >/dev/null 2>&1 &
    probe=$!
    for _ in $(seq 1 60); do
        id="$(window_titled ostrel-wm-probe)"
        if [ -n "$id" ] && [ "$(active_window)" = "$id" ]; then
            ready=1
            break
        fi
        sleep 0.05
    done
    kill "$probe" 2>/dev/null || true
    wait "$probe" 2>/dev/null || true
    probe=""
done
if [ "$ready" = 0 ]; then
    echo "run-with-window-manager.sh: openbox did not start managing windows within 60 s" >&2
    exit 1
fi
# The probe is gone once the manager has let go of it (the root keeps naming it as the last active
# window until another window takes the focus).
for _ in $(seq 1 100); do
    [ -z "$(window_titled ostrel-wm-probe)" ] && break
    sleep 0.05
done
"$@"
