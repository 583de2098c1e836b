#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus with gnome-keyring's Secret Service on it,
# its login collection unlocked with a throw-away password. The bus and the keyring end with
# the command.
set -euo pipefail
if [ -z "${OSTREL_INSIDE_SESSION_BUS:-}" ]; then
    export OSTREL_INSIDE_SESSION_BUS=1
    exec dbus-run-session -- "$0" "$@"
fi

# The keyring keeps its files under the test's own folder, never the real user's.
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'ostrel-test\n' | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
unset XDG_DATA_HOME

# The daemon forks; wait (at most 60 s: its start is slow on a busy machine) until the Secret
# Service is on the bus so the first keychain call of a test never races it.
for _ in $(seq 600); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
        break
    fi
    sleep 0.1
done
"$@"
