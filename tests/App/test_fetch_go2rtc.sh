#!/usr/bin/env bash
# scripts/fetch-go2rtc.sh on a fresh home, with the release address replaced by a file:// folder
# or a loopback HTTP server: download, checksum, refusals, a go2rtc already there.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/fetch-go2rtc.sh"
work="$(mktemp -d)"
trap 'kill "$server" 2> /dev/null; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

case "$(uname -m)" in
    x86_64) asset=go2rtc_linux_amd64 ;;
    aarch64) asset=go2rtc_linux_arm64 ;;
    *) echo "SKIP: no test asset name for $(uname -m)"; exit 0 ;;
esac
release="$work/release"
mkdir -p "$release"
cp /bin/true "$release/$asset"
sum="$(sha256sum "$release/$asset" | cut -d' ' -f1)"

fresh_home() {
    home="$work/home-$1"
    mkdir -p "$home"
    dest="$home/.local/share/Ostrel/Binaries/go2rtc"
}
run() { env -u XDG_DATA_HOME HOME="$home" "$@" bash "$script" "$home/bin/ostrel" > "$home/out" 2>&1; }
no_temp_left() { ! ls -a "$(dirname "$dest")" 2> /dev/null | grep -q '^\.go2rtc\.download'; }

# 1. Downloaded from file://, checksum given: installed 0755, same bytes, folder 0700, no temp file.
fresh_home ok
run OSTREL_GO2RTC_BASE_URL="file://$release" OSTREL_GO2RTC_SHA256="$sum" || fail "download: exit $? $(cat "$home/out")"
[ -x "$dest" ] || fail "download: no executable at $dest"
[ "$(stat -c %a "$dest" 2> /dev/null)" = 755 ] || fail "download: mode $(stat -c %a "$dest")"
[ "$(stat -c %a "$home/.local/share/Ostrel")" = 700 ] || fail "download: app-support mode"
[ "$(stat -c %a "$(dirname "$dest")")" = 700 ] || fail "download: Binaries mode $(stat -c %a "$(dirname "$dest")")"
cmp -s "$dest" "$release/$asset" || fail "download: content differs"
no_temp_left || fail "download: temporary file left"

# 1b. A Binaries/ made by hand with 0755 (and nothing in it) is private once the download is in.
fresh_home handmade
mkdir -p -m 0755 "$(dirname "$dest")"
run OSTREL_GO2RTC_BASE_URL="file://$release" OSTREL_GO2RTC_SHA256="$sum" || fail "handmade: exit $? $(cat "$home/out")"
[ "$(stat -c %a "$(dirname "$dest")")" = 700 ] || fail "handmade: Binaries mode $(stat -c %a "$(dirname "$dest")")"

# 2. A go2rtc already where Ostrel looks: nothing is fetched (the address would fail).
run OSTREL_GO2RTC_BASE_URL="file://$work/nowhere" || fail "found: exit $?"
grep -q "found $dest" "$home/out" || fail "found: $(cat "$home/out")"
fresh_home beside
mkdir -p "$home/bin/Binaries" && cp /bin/true "$home/bin/Binaries/go2rtc"
run OSTREL_GO2RTC_BASE_URL="file://$work/nowhere" || fail "beside ostrel: exit $?"
[ ! -e "$dest" ] || fail "beside ostrel: downloaded anyway"

# 3. No network (the file is missing): exit 1, says how to install by hand, leaves nothing.
fresh_home offline
run OSTREL_GO2RTC_BASE_URL="file://$work/nowhere" && fail "offline: exit 0"
grep -q "instale à mão" "$home/out" || fail "offline: no manual instructions: $(cat "$home/out")"
[ ! -e "$dest" ] || fail "offline: something installed"
no_temp_left || fail "offline: temporary file left"

# 4. Wrong checksum: refused, nothing installed.
fresh_home badsum
run OSTREL_GO2RTC_BASE_URL="file://$release" OSTREL_GO2RTC_SHA256="$(printf '0%.0s' {1..64})" && fail "bad sum: exit 0"
grep -q "SHA-256" "$home/out" || fail "bad sum: $(cat "$home/out")"
[ ! -e "$dest" ] || fail "bad sum: installed"
no_temp_left || fail "bad sum: temporary file left"

# 5. Not an executable (an error page served with 200): refused.
mkdir -p "$work/html" && echo "<html>not found</html>" > "$work/html/$asset"
fresh_home html
run OSTREL_GO2RTC_BASE_URL="file://$work/html" && fail "html: exit 0"
[ ! -e "$dest" ] || fail "html: installed"

# 6. Plain http to anything but loopback is refused before any request.
fresh_home http
run OSTREL_GO2RTC_BASE_URL="http://example.invalid/x" && fail "http: exit 0"
grep -q "só https" "$home/out" || fail "http: $(cat "$home/out")"

# 7. A loopback HTTP server in place of the release site.
port_file="$work/port"
python3 - "$release" "$port_file" << 'PY' &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.HTTPServer(("127.0.0.1", 0), handler)
open(sys.argv[2], "w").write(str(server.server_port))
server.serve_forever()
PY
server=$!
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
fresh_home loopback
run OSTREL_GO2RTC_BASE_URL="http://127.0.0.1:$(cat "$port_file")" || fail "loopback: exit $? $(cat "$home/out")"
cmp -s "$dest" "$release/$asset" || fail "loopback: content differs"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "PASS"
