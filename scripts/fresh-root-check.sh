#!/usr/bin/env bash
# Runs the README's test command in a new, minimal Debian 12 root, so that a package the suite
# needs but only a hand install provided shows up as a failure here rather than on a new machine.
# Run as root: bash scripts/fresh-root-check.sh [ROOT] [-- extra arguments for scripts/test.sh]
# ROOT (default /var/tmp/ostrel-fresh-root) is made with debootstrap when it does not exist; the
# committed state of this checkout is cloned into it.
# It leaves the host as it was: the script runs in a mount namespace of its own with private
# propagation, so none of its mounts (proc, sys, the /dev bind and the devpts and tmpfs on it, run,
# tmp) ever shows on the host, whose mounts are often shared, and all of them end with the script.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "fresh-root-check: run as root (debootstrap and chroot need it)" >&2; exit 1; }
if [ "${OSTREL_FRESH_ROOT_NAMESPACE:-}" != "$$" ]; then
    command -v unshare > /dev/null || { echo "fresh-root-check: unshare (util-linux) is missing" >&2; exit 1; }
    # exec keeps the process id, by which the copy inside knows it is the one.
    exec env OSTREL_FRESH_ROOT_NAMESPACE=$$ unshare --mount --propagation private -- bash "$0" "$@"
fi
repo="$(cd "$(dirname "$0")/.." && pwd)"
root="${1:-/var/tmp/ostrel-fresh-root}"
shift || true
[ "${1:-}" = "--" ] && shift

if [ ! -x "$root/bin/bash" ]; then
    command -v debootstrap > /dev/null || apt-get install -y --no-install-recommends debootstrap
    debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian
fi

mounted=()
cleanup() {
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -l "${mounted[$i]}" 2> /dev/null || true
    done
}
trap cleanup EXIT
bind() {
    mkdir -p "$root$1"
    mount "${@:2}" "$root$1"
    mounted+=("$root$1")
}
# The root a mount point of its own, as "/" is on a machine: tests that make their mounts private
# (mount namespaces) need it.
mount --bind "$root" "$root"
mounted+=("$root")
bind /proc -t proc proc
bind /sys -t sysfs sysfs
bind /dev --rbind /dev
bind /dev/pts -t devpts devpts
bind /dev/shm -t tmpfs tmpfs
bind /run -t tmpfs tmpfs
bind /tmp -t tmpfs tmpfs
cp /etc/resolv.conf "$root/etc/resolv.conf"

rm -rf "$root/root/ostrel"
git clone --quiet --no-local "$repo" "$root/root/ostrel"
# Only what a new machine has: no display, a plain PATH, root's HOME.
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 CI=true bash -c 'cd /root/ostrel && bash scripts/test.sh "$@"' fresh-root "$@"
