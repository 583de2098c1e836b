#!/usr/bin/env bash
# Installs every Debian package Ostrel needs to build, run and test, skipping what is already there.
# Used by both commands at the top of README.md; the package list lives here and nowhere else.
set -euo pipefail

PACKAGES=(
    # toolchain
    build-essential cmake ninja-build pkg-config git ccache
    # Qt 6 and the libraries the product links
    qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev
    qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
    qt6-multimedia-dev libqt6multimedia6 qt6-qpa-plugins qt6-svg-dev qt6-image-formats-plugins
    # Qt's own texts (context menus, the shortcut editor) in Portuguese
    qt6-translations-l10n
    adwaita-icon-theme
    qtkeychain-qt6-dev libsecret-1-0
    libsqlite3-dev nlohmann-json3-dev libx11-dev libxext-dev libxi-dev libx11-xcb-dev libxcb1-dev
    # media: ffmpeg for recording and checks, GStreamer for the player and the test camera
    ffmpeg
    libgstreamer1.0-dev libgstrtspserver-1.0-dev gir1.2-gst-rtsp-server-1.0 gir1.2-gst-plugins-base-1.0
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
    gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-tools
    # WebRTC in the go2rtc stand-in: webrtcbin (plugins-bad and its headers) with libnice's ICE
    libgstreamer-plugins-bad1.0-dev gstreamer1.0-nice
    # desktop services used by the product and started by the test harness
    dbus dbus-x11 gnome-keyring libsecret-tools xvfb xauth
    # the desktop entry and the "ostrel://" link handler
    xdg-utils desktop-file-utils
    # scripts/fetch-go2rtc.sh downloads the go2rtc release over HTTPS
    curl ca-certificates
    # test tools (debootstrap: scripts/fresh-root-check.sh runs all of this in a new Debian root)
    python3 python3-gi python3-yaml iproute2 util-linux procps openssl debootstrap
    # screenshots of a running Ostrel on a virtual display when trying it by hand (import)
    imagemagick
    # an XEmbed tray for the tray-icon test, XTest for the shortcut tests
    trayer libxtst-dev
    # a real window manager and pointer moves and clicks (XTest) for the panel's window tests
    openbox xdotool x11-utils
    # libfaketime: moving the program's wall clock (not its monotonic one) when trying it by hand
    faketime
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    echo "deps: everything is installed"
    exit 0
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Refresh the package lists when they are missing or older than a day.
if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -mtime -1 2>/dev/null | head -n 1)" ]; then
    $SUDO apt-get update -qq
fi
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
