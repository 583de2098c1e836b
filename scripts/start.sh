#!/usr/bin/env bash
# Installs what is missing, builds Ostrel and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build/release
built="$(pwd)/build/release/src"

# Both programs where a login shell finds them: ~/.local/bin, which Debian's ~/.profile puts on
# PATH (from the next login when the folder is new). Links, so a rebuild needs no new install.
bin="$HOME/.local/bin"
mkdir -p "$bin"
ln -sfn "$built/App/ostrel" "$bin/ostrel"
ln -sfn "$built/OstrelWidget/ostrel-widget" "$bin/ostrel-widget"
ostrel="$bin/ostrel"

# go2rtc is not in Debian: fetch the official release binary when none is found. Ostrel starts
# either way; without go2rtc its status texts say that streaming is offline.
bash scripts/fetch-go2rtc.sh "$built/App/ostrel" || true

# Session-bus activation: a call to app.ostrel.Ostrel (scripts, desktop shortcuts) starts Ostrel.
services="${XDG_DATA_HOME:-$HOME/.local/share}/dbus-1/services"
mkdir -p "$services"
# The Exec line is split like a shell line: the path goes in double quotes, escaped.
escaped="${ostrel//\\/\\\\}"
escaped="${escaped//\"/\\\"}"
escaped="${escaped//\$/\\\$}"
escaped="${escaped//\`/\\\`}"
template="$(cat data/app.ostrel.Ostrel.service.in)"
printf '%s\n' "${template//@OSTREL_EXECUTABLE@/\"$escaped\"}" > "$services/app.ostrel.Ostrel.service"

# The desktop entries, pointing at ~/.local/bin: Ostrel, so that "ostrel://" links (the widget's,
# xdg-open's) reach it, and the widget, for the desktop's menu and autostart.
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
# (Unquoted: xdg-open's own launcher does not read quoted Exec paths.)
sed "s|^Exec=ostrel |Exec=$bin/ostrel |" src/App/ostrel.desktop > "$apps/ostrel.desktop"
sed "s|^Exec=ostrel-widget|Exec=$bin/ostrel-widget|" src/OstrelWidget/ostrel-widget.desktop > "$apps/ostrel-widget.desktop"
update-desktop-database "$apps" >/dev/null 2>&1 || true
xdg-mime default ostrel.desktop x-scheme-handler/ostrel >/dev/null 2>&1 || true

exec "$ostrel" "$@"
