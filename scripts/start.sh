#!/usr/bin/env bash
# Installs what is missing, builds Ostrel and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build/release
# The desktop entry, so that "ostrel://" links (the widget's, xdg-open's) reach this build.
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
# (Unquoted: xdg-open's own launcher does not read quoted Exec paths.)
sed "s|^Exec=ostrel |Exec=$PWD/build/release/src/App/ostrel |" src/App/ostrel.desktop > "$apps/ostrel.desktop"
update-desktop-database "$apps" >/dev/null 2>&1 || true
xdg-mime default ostrel.desktop x-scheme-handler/ostrel >/dev/null 2>&1 || true
exec ./build/release/src/App/ostrel "$@"
