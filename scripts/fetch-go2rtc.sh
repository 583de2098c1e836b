#!/usr/bin/env bash
# Makes sure Ostrel finds a go2rtc: when none is where Ostrel looks, downloads the official go2rtc
# release binary for this machine into ~/.local/share/Ostrel/Binaries/go2rtc (under $XDG_DATA_HOME
# when set). Usage: fetch-go2rtc.sh [path of the ostrel executable]
#
# The version is pinned below and the download is HTTPS only (redirects too). The file is written
# to a temporary name beside the destination and renamed only once it is complete, is an ELF
# executable and, when a SHA-256 is known for it, matches it. It is then made 0755.
# Exit status: 0 when a go2rtc is there (found or downloaded), 1 when not (the text says how to
# install it by hand).
#
# For tests only: OSTREL_GO2RTC_BASE_URL replaces the release address (https://, file:// or
# http://127.0.0.1 only); OSTREL_GO2RTC_SHA256 gives the expected checksum.
set -euo pipefail

GO2RTC_VERSION="1.9.9"
RELEASE_URL="https://github.com/AlexxIT/go2rtc/releases/download/v${GO2RTC_VERSION}"
RELEASE_PAGE="https://github.com/AlexxIT/go2rtc/releases/tag/v${GO2RTC_VERSION}"

# Checksums of the pinned release's binaries, by asset name. None could be confirmed from the
# project's documentation when the version was pinned; an empty entry means the download is
# trusted on its HTTPS connection to GitHub alone. Fill them in when pinning a version whose
# checksums are published.
declare -A GO2RTC_SHA256=(
    [go2rtc_linux_amd64]=""
    [go2rtc_linux_arm64]=""
    [go2rtc_linux_arm]=""
    [go2rtc_linux_armv6]=""
    [go2rtc_linux_i386]=""
)

ostrel_executable="${1:-}"
data_home="${XDG_DATA_HOME:-}"
case "$data_home" in
    /*) ;;
    *) data_home="$HOME/.local/share" ;;
esac
app_support="$data_home/Ostrel"
dest_dir="$app_support/Binaries"
dest="$dest_dir/go2rtc"

# The places Ostrel's executable lookup tries, in its order.
candidates=()
if [ -n "$ostrel_executable" ]; then
    candidates+=("$(dirname "$ostrel_executable")/Binaries/go2rtc")
    candidates+=("$(dirname "$(dirname "$ostrel_executable")")/share/ostrel/go2rtc")
fi
candidates+=("$dest" "$HOME/.local/bin/go2rtc" "/usr/local/bin/go2rtc" "/usr/bin/go2rtc")
# Then PATH's absolute folders, as Ostrel (relative entries would depend on the current folder).
IFS=: read -r -a path_folders <<< "${PATH:-}"
for folder in "${path_folders[@]}"; do
    case "$folder" in
        /*) candidates+=("$folder/go2rtc") ;;
    esac
done
for candidate in "${candidates[@]}"; do
    if [ -f "$candidate" ] && [ -x "$candidate" ]; then
        echo "go2rtc: found $candidate"
        exit 0
    fi
done

case "$(uname -m)" in
    x86_64 | amd64) asset="go2rtc_linux_amd64" ;;
    aarch64 | arm64) asset="go2rtc_linux_arm64" ;;
    armv7* | armv8l) asset="go2rtc_linux_arm" ;;
    armv6*) asset="go2rtc_linux_armv6" ;;
    i386 | i486 | i586 | i686) asset="go2rtc_linux_i386" ;;
    *) asset="" ;;
esac

manual() {
    echo "go2rtc: $1" >&2
    echo "go2rtc: instale à mão: baixe ${asset:-o binário go2rtc para esta máquina} de $RELEASE_PAGE," >&2
    echo "go2rtc: salve como $dest e rode: chmod 755 \"$dest\"" >&2
    echo "go2rtc: o Ostrel abre mesmo assim e avisa que o streaming está offline até lá." >&2
    exit 1
}

[ -n "$asset" ] || manual "não há binário oficial para a arquitetura $(uname -m)."

base_url="${OSTREL_GO2RTC_BASE_URL:-$RELEASE_URL}"
expected="${OSTREL_GO2RTC_SHA256:-${GO2RTC_SHA256[$asset]:-}}"
url="${base_url%/}/$asset"
case "$url" in
    https://*) protocols="=https" ;;
    file://*) protocols="=file" ;;
    http://127.0.0.1:* | http://127.0.0.1/*) protocols="=http" ;;
    *) manual "endereço de download recusado (só https): $url" ;;
esac

command -v curl > /dev/null || manual "curl não está instalado."

# The application-support folder and Binaries/ are private to the user, like every folder of
# Ostrel's (a Binaries/ made by hand with 0755 loses the access of others too).
if [ ! -d "$app_support" ]; then
    mkdir -p "$(dirname "$app_support")"
    mkdir -m 0700 "$app_support"
fi
mkdir -p -m 0700 "$dest_dir"
chmod 0700 "$dest_dir"

tmp="$(mktemp "$dest_dir/.go2rtc.download.XXXXXX")"
trap 'rm -f "$tmp"' EXIT

echo "go2rtc: baixando go2rtc $GO2RTC_VERSION ($asset)..."
if ! curl --fail --location --silent --show-error --proto "$protocols" --proto-redir "$protocols" \
    --connect-timeout 15 --max-time 300 --output "$tmp" "$url"; then
    manual "o download falhou (sem rede?)."
fi
if [ "$(head -c 4 "$tmp" | od -An -tx1 | tr -d ' \n')" != "7f454c46" ]; then
    manual "o arquivo baixado não é um executável Linux."
fi
if [ -n "$expected" ]; then
    actual="$(sha256sum "$tmp" | cut -d' ' -f1)"
    if [ "$actual" != "$expected" ]; then
        manual "o SHA-256 do arquivo baixado ($actual) não é o esperado ($expected)."
    fi
else
    echo "go2rtc: sem SHA-256 conhecido para $asset; confiando na conexão HTTPS."
fi
chmod 0755 "$tmp"
mv -f "$tmp" "$dest"
trap - EXIT
echo "go2rtc: instalado em $dest"
