#!/bin/sh
# Builds the Debian package and checks what it installs:
#   1. contents and modes of the archive (dpkg -x into a scratch folder), the binary runs;
#   2. a full install into a scratch root (dpkg --root, maintainer scripts included):
#      settings file created from the sample at 0600, kept on reinstall and removal,
#      certificate folder at 0700;
#   3. the installed binary, run with the installed sample settings adapted to the
#      development backend, enrols (certificate and key written in the scratch root)
#      and serves a CONNECT request with a certificate of the issued CA;
#   4. the systemd unit passes systemd-analyze verify (when the tool is there);
#   5. only with WP_PACKAGE_TEST_INSTALL=1 as root (disposable machines): dpkg -i on
#      this host, then removal again if it was not installed before.
# Usage: package_test.sh [BUILD_DIR]   (default: <source>/build-package, configured Release)
set -eu

SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build-package}
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/wp-package-test.XXXXXX")
PIDS=""
trap 'for p in $PIDS; do kill "$p" 2>/dev/null || true; done; wait || true; rm -rf "$SCRATCH"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
mode() { stat -c %a "$1"; }
expect_mode() { [ "$(mode "$1")" = "$2" ] || fail "$1 has mode $(mode "$1"), want $2"; }

# --- build ------------------------------------------------------------------
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWP_TESTS=OFF >/dev/null
fi
# The same as `--target package`, without building the tests and tools of the tree first.
cmake --build "$BUILD" --target web-proxy devbackend -j 2 >"$SCRATCH/build.log" 2>&1 || { cat "$SCRATCH/build.log" >&2; fail "web-proxy build"; }
(cd "$BUILD" && cpack --config CPackConfig.cmake) >"$SCRATCH/cpack.log" 2>&1 || { cat "$SCRATCH/cpack.log" >&2; fail "cpack"; }
DEB=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$SCRATCH/cpack.log")
[ -f "$DEB" ] || { cat "$SCRATCH/cpack.log" >&2; fail "no package file"; }
echo "package: $DEB"

# --- archive ----------------------------------------------------------------
[ "$(dpkg-deb -f "$DEB" Package)" = web-proxy ] || fail "package name"
dpkg-deb -c "$DEB" >"$SCRATCH/contents"
for f in ./usr/bin/web-proxy ./lib/systemd/system/web-proxy.service \
         ./opt/corvel/etc/web-proxy-config.toml.sample ./usr/share/doc/web-proxy/operations.md; do
    grep -q " $f\$" "$SCRATCH/contents" || fail "$f not in the package"
done
# The settings file itself is never shipped, so an upgrade cannot overwrite it.
! grep -q ' ./opt/corvel/etc/web-proxy-config.toml$' "$SCRATCH/contents" || fail "settings file shipped"

X=$SCRATCH/x
dpkg-deb -x "$DEB" "$X"
expect_mode "$X/usr/bin/web-proxy" 755
expect_mode "$X/lib/systemd/system/web-proxy.service" 644
expect_mode "$X/opt/corvel/etc/web-proxy-config.toml.sample" 644
ASAN_OPTIONS=detect_leaks=0 "$X/usr/bin/web-proxy" -version >"$SCRATCH/version" || fail "web-proxy -version exited $?"
grep -q '^Corvel Web Proxy$' "$SCRATCH/version" || fail "version block: $(cat "$SCRATCH/version")"
grep -q '^Version ' "$SCRATCH/version" || fail "version line missing"

dpkg-deb -e "$DEB" "$SCRATCH/control"
for s in postinst prerm postrm; do
    [ -x "$SCRATCH/control/$s" ] || fail "$s missing or not executable"
    sh -n "$SCRATCH/control/$s" || fail "$s syntax"
done

# --- install into a scratch root (maintainer scripts run chrootless) ---------
R=$SCRATCH/root
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates"
: >"$R/var/lib/dpkg/status"
rdpkg() {
    dpkg --root="$R" --force-script-chrootless --force-not-root --force-depends \
        --log=/dev/null "$@" >"$SCRATCH/dpkg.log" 2>&1 || { cat "$SCRATCH/dpkg.log" >&2; fail "dpkg $*"; }
}
rdpkg -i "$DEB"
CONF=$R/opt/corvel/etc/web-proxy-config.toml
[ -f "$CONF" ] || fail "postinst did not create the settings file"
cmp -s "$CONF" "$R/opt/corvel/etc/web-proxy-config.toml.sample" || fail "settings file differs from the sample"
expect_mode "$CONF" 600
expect_mode "$R/opt/corvel/cert" 700

# --- the installed binary against the development backend --------------------
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
B=$SCRATCH/backend
SECRET=pkg-secret-$$
printf '{"sessions": [{"session_id": "pkg", "role": "user", "web_service_objects": []}]}\n' >"$SCRATCH/sessions.json"
"$BUILD/tools/devbackend/devbackend" --port 0 --data-dir "$B" --sessions "$SCRATCH/sessions.json" \
    --client-id pkg-proxy --client-secret "$SECRET" >/dev/null 2>"$SCRATCH/backend.log" &
PIDS="$PIDS $!"
for _ in $(seq 200); do [ -s "$B/web-proxy-backend.toml" ] && break; sleep 0.1; done
[ -s "$B/web-proxy-backend.toml" ] || { cat "$SCRATCH/backend.log" >&2; fail "development backend did not start"; }
BACKEND_PORT=$(cat "$B/port")
PROXY_PORT=$(free_port)
# The sample's own values stay; only what names this machine's backend and paths changes.
cp "$CONF" "$SCRATCH/sample-installed"
{
    cat "$B/web-proxy-backend.toml"
    cat <<TOML
certificate_file = "$R/opt/corvel/cert/pkg.crt"
private_key_file = "$R/opt/corvel/cert/pkg.key"
http_proxy_port = $PROXY_PORT
https_proxy_port = 0
websocket_proxy_port = 0
retry_interval = 2
tls_insecure_verify_domains = ["127.0.0.1"]
TOML
    sed -e '/^corvel_public_endpoint = /d' -e '/^API_CA_CRT = /d' \
        -e 's/^web_proxy_name = .*/web_proxy_name = "pkg"/' \
        -e 's/^auth_credentials_client_id = .*/auth_credentials_client_id = "pkg-proxy"/' \
        -e "s/^auth_credentials_client_secret = .*/auth_credentials_client_secret = \"$SECRET\"/" \
        "$SCRATCH/sample-installed"
} >"$CONF"
WP_SETTINGS_DIR=$R/opt/corvel/etc ASAN_OPTIONS=detect_leaks=0 "$R/usr/bin/web-proxy" -run \
    >"$SCRATCH/proxy.out" 2>"$SCRATCH/proxy.log" &
WP_PID=$!
PIDS="$PIDS $WP_PID"
for _ in $(seq 300); do
    curl -s -o /dev/null "http://127.0.0.1:$PROXY_PORT/" 2>/dev/null && break
    kill -0 "$WP_PID" 2>/dev/null || break
    sleep 0.1
done
curl -s -o /dev/null "http://127.0.0.1:$PROXY_PORT/" || { tail -30 "$SCRATCH/proxy.log" >&2; fail "installed service did not start listening"; }
[ -s "$R/opt/corvel/cert/pkg.crt" ] || fail "no certificate after enrolment"
expect_mode "$R/opt/corvel/cert/pkg.key" 600
# Served through a tunnel: the forged certificate must chain to the issued CA.
OUT=$(curl -sS --max-time 30 --proxy "http://127.0.0.1:$PROXY_PORT" --cacert "$B/issuing-ca.pem" \
    -A "pkg-test Session=pkg Role=user" "https://127.0.0.1:$BACKEND_PORT/admin/state" 2>&1) \
    || { tail -30 "$SCRATCH/proxy.log" >&2; fail "request through the installed service: $OUT"; }
echo "$OUT" | grep -q '"connections":\[{' || fail "backend shows no control connection: $OUT"
! grep -q "$SECRET" "$SCRATCH/proxy.log" "$SCRATCH/proxy.out" || fail "client secret in the service's output"
kill "$WP_PID"
wait "$WP_PID" 2>/dev/null || true
echo "installed service enrolled and served"

echo 'web_proxy_name = "edited"' >"$CONF"
chmod 0755 "$R/opt/corvel/cert"
rdpkg -i "$DEB"
grep -q edited "$CONF" || fail "reinstall overwrote the settings file"
expect_mode "$R/opt/corvel/cert" 700
rdpkg -r web-proxy
[ -f "$CONF" ] || fail "removal deleted the settings file"
[ ! -e "$R/usr/bin/web-proxy" ] || fail "removal left the binary"

# --- systemd unit ------------------------------------------------------------
if command -v systemd-analyze >/dev/null 2>&1; then
    # verify checks that ExecStart= exists, so point it at the extracted tree.
    sed "s|^ExecStart=/usr/bin/web-proxy|ExecStart=$X/usr/bin/web-proxy|" \
        "$X/lib/systemd/system/web-proxy.service" >"$SCRATCH/web-proxy.service"
    systemd-analyze verify "$SCRATCH/web-proxy.service" >"$SCRATCH/verify.log" 2>&1 \
        || { cat "$SCRATCH/verify.log" >&2; fail "systemd-analyze verify"; }
    if grep -q 'web-proxy.service' "$SCRATCH/verify.log"; then cat "$SCRATCH/verify.log" >&2; fail "unit warnings"; fi
else
    echo "systemd-analyze not found: unit not verified"
fi

# --- optional: this host ----------------------------------------------------
if [ "${WP_PACKAGE_TEST_INSTALL:-0}" = 1 ] && [ "$(id -u)" = 0 ]; then
    was_installed=0
    dpkg -s web-proxy >/dev/null 2>&1 && was_installed=1
    had_conf=0
    [ -e /opt/corvel/etc/web-proxy-config.toml ] && had_conf=1
    dpkg -i "$DEB" >"$SCRATCH/dpkg-host.log" 2>&1 || { cat "$SCRATCH/dpkg-host.log" >&2; fail "dpkg -i on this host"; }
    ASAN_OPTIONS=detect_leaks=0 /usr/bin/web-proxy -version | grep -q '^Corvel Web Proxy$' || fail "installed binary"
    [ -f /opt/corvel/etc/web-proxy-config.toml ] || fail "settings file on this host"
    expect_mode /opt/corvel/cert 700
    if command -v systemd-analyze >/dev/null 2>&1; then
        systemd-analyze verify /lib/systemd/system/web-proxy.service || fail "installed unit"
    fi
    if [ "$was_installed" = 0 ]; then
        dpkg --purge web-proxy >/dev/null
        [ "$had_conf" = 1 ] || rm -f /opt/corvel/etc/web-proxy-config.toml
        rmdir --ignore-fail-on-non-empty /opt/corvel/etc /opt/corvel/cert /opt/corvel 2>/dev/null || true
    fi
    echo "installed on this host and removed again"
fi

echo "package test passed"
