#!/usr/bin/env bash
# Runs a command on a virtual X server of its own (1920 × 1080, 24 bits per pixel) that only
# holders of its fresh authority cookie may use, and ends the server afterwards.
#
# The server chooses a free display number itself and tells it on a file descriptor once it
# accepts connections (-displayfd): no display is judged free from /tmp files, and no answer from
# another server on that number is taken for ours. Tests start side by side; each gets its own.
#
# The server stays in this script's process group (a signal to the group reaches it) and is ended
# on every way out: the end of the command, SIGTERM, SIGINT or SIGHUP to this script (passed on
# to the command), and SIGKILL of this script alone, which a watcher notices as the end of a pipe
# that only this script holds.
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
trap 'exit 129' HUP

# The cookie is made before the server starts, which reads it once (-noreset). The server takes
# every entry of its file whatever display it names; the command's file names the display it got.
cookie="$(mcookie)"
: > "$dir/server-auth"
xauth -q -f "$dir/server-auth" add :0 . "$cookie"
export XAUTHORITY="$dir/Xauthority"
: > "$XAUTHORITY"
# -noreset: a server that resets when its last client leaves would be resetting (its properties
# cleared, connections refused) whenever the command's clients come and go.
Xvfb -displayfd 3 -nolisten tcp -noreset -auth "$dir/server-auth" -screen 0 1920x1080x24 \
    3> "$dir/display" > "$dir/server.log" 2>&1 &
server=$!

# The watcher: waits for end-of-file on a pipe whose write end only this script holds (the
# server and the command get none), then ends the server and removes the folder. It ignores the
# group's signals: the script's own traps deal with those.
exec {alive}> >(
    trap '' INT TERM HUP
    cat > /dev/null
    kill "$server" 2>/dev/null
    for _ in $(seq 1 50); do
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    rm -rf "$dir"
)

deadline=$((SECONDS + limit))
number=""
while :; do
    # The number and its newline come once the server listens.
    if [ "$(wc -l < "$dir/display")" -ge 1 ]; then
        number="$(head -n 1 "$dir/display")"
        break
    fi
    if ! kill -0 "$server" 2>/dev/null; then
        echo "run-with-xvfb.sh: the X server ended before it was ready" >&2
        cat "$dir/server.log" >&2
        exit 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
        echo "run-with-xvfb.sh: the X server did not get ready within $limit s" >&2
        cat "$dir/server.log" >&2
        exit 1
    fi
    sleep 0.1
done
case "$number" in
    '' | *[!0-9]*)
        echo "run-with-xvfb.sh: the X server told no display number" >&2
        exit 1
        ;;
esac
xauth -q -f "$XAUTHORITY" add ":$number" . "$cookie"

# The command runs in the background so that a signal to this script is acted on at once (a trap
# waits for a command in the foreground), with the standard input and the default SIGINT and
# SIGQUIT it would have in the foreground. A signal to this script alone is passed on to it.
export DISPLAY=":$number"
( trap - INT QUIT; exec "$@" ) <&0 {alive}>&- &
command=$!
trap 'kill -TERM "$command" 2>/dev/null; exit 143' TERM
trap 'kill -INT "$command" 2>/dev/null; exit 130' INT
trap 'kill -HUP "$command" 2>/dev/null; exit 129' HUP
wait "$command"
