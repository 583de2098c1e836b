#!/usr/bin/env bash
# Runs a command on the X display in $DISPLAY with a real window manager (openbox) managing it, so
# tests see window placement, stacking and input the way a desktop gives them. Waits until the
# manager has announced itself on the root window, and ends it after the command.
set -euo pipefail
: "${DISPLAY:?run-with-window-manager.sh needs an X display}"
config="$(mktemp -d)"
trap 'kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true; rm -rf "$config"' EXIT
XDG_CONFIG_HOME="$config" openbox --sm-disable >/dev/null 2>&1 &
wm=$!
for _ in $(seq 1 100); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
        break
    fi
    sleep 0.05
done
"$@"
