#!/usr/bin/env bash
# Runs a command on the X display in $DISPLAY with a real window manager (openbox) managing it, so
# tests see window placement, stacking and input the way a desktop gives them. Starts the command
# only once the manager has focused a probe window: openbox announces itself on the root window
# well before it manages anything, and a window mapped in between is never focused. On a busy
# machine that can take long, so one probe is kept (never remade on a timer) and asked to be
# activated again now and then until the manager does it.
set -euo pipefail
: "${DISPLAY:?run-with-window-manager.sh needs an X display}"
limit="${OSTREL_WM_START_LIMIT:-180}"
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

wm_announced() {
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

deadline=$((SECONDS + limit))
while ! wm_announced; do
    if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$wm" 2>/dev/null; then
        echo "run-with-window-manager.sh: openbox did not start within ${limit} s" >&2
        exit 1
    fi
    sleep 0.1
done

ready=0
asked=$SECONDS
while [ "$SECONDS" -lt "$deadline" ]; do
    # The probe ends only when its own long timeout runs out; a new one is made only then.
    if [ -z "$probe" ] || ! kill -0 "$probe" 2>/dev/null; then
        xmessage -title ostrel-wm-probe -timeout "$limit" probe >/dev/null 2>&1 &
        probe=$!
    fi
    id="$(window_titled ostrel-wm-probe)"
    if [ -n "$id" ]; then
        if [ "$(active_window)" = "$id" ]; then
            ready=1
            break
        fi
        # A window mapped while openbox was still starting is managed but not focused: ask for it.
        if [ $((SECONDS - asked)) -ge 3 ]; then
            xdotool windowactivate "$id" >/dev/null 2>&1 || true
            asked=$SECONDS
        fi
    fi
    sleep 0.1
done
kill "$probe" 2>/dev/null || true
wait "$probe" 2>/dev/null || true
probe=""
if [ "$ready" = 0 ]; then
    echo "run-with-window-manager.sh: openbox did not start managing windows within ${limit} s" >&2
    exit 1
fi
# The probe is gone once the manager has let go of it (the root keeps naming it as the last active
# window until another window takes the focus).
for _ in $(seq 1 200); do
    [ -z "$(window_titled ostrel-wm-probe)" ] && break
    sleep 0.05
done
"$@"
