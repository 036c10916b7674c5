#!/usr/bin/env bash
# Builds and runs the service on an embedded demo: a development backend on loopback that
# announces one session, a small HTTPS login site as its web target, and the web proxy
# itself in the foreground. Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/setup.sh

BUILD=${WP_DEMO_BUILD_DIR:-build-demo}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWP_TESTS=OFF >/dev/null
ninja -C "$BUILD" web-proxy devbackend

DEMO=${WP_DEMO_DIR:-/tmp/wp-demo}
BACKEND_PORT=${WP_DEMO_BACKEND_PORT:-18700}
SITE_PORT=${WP_DEMO_SITE_PORT:-18601}
PROXY_PORT=${WP_DEMO_PROXY_PORT:-18080}
PASSWORD='S3cret!demo'
PLACEHOLDER='PH-7f3a9c2e-demo'
mkdir -p "$DEMO/etc" "$DEMO/cert" "$DEMO/backend"
chmod 700 "$DEMO/cert"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

# The demo site's own certificate (self-signed; the proxy excuses it by settings).
if [[ ! -f "$DEMO/site.crt" ]]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=demo site" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -keyout "$DEMO/site.key" -out "$DEMO/site.crt" 2>/dev/null
fi

cat >"$DEMO/sessions.json" <<JSON
{"sessions": [{
  "session_id": "demo-1", "role": "demo",
  "web_service_objects": [{
    "random_key": "$PLACEHOLDER",
    "address": "https://127.0.0.1:$SITE_PORT",
    "login_page_url": "https://127.0.0.1:$SITE_PORT/",
    "login_request_url": "https://127.0.0.1:$SITE_PORT/login",
    "username": "alice", "password": "$PASSWORD",
    "username_field_name": "username", "password_field_name": "password",
    "login_request_password_property": "password"
  }]
}]}
JSON

python3 tools/demosite/demosite.py --port "$SITE_PORT" --cert "$DEMO/site.crt" --key "$DEMO/site.key" \
  --expect "$PASSWORD" --placeholder "$PLACEHOLDER" &
pids+=($!)

rm -f "$DEMO/backend/web-proxy-backend.toml"
"$BUILD/tools/devbackend/devbackend" --port "$BACKEND_PORT" --data-dir "$DEMO/backend" \
  --sessions "$DEMO/sessions.json" --client-id demo-proxy --client-secret "${WP_DEMO_SECRET:-demo-secret}" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$DEMO/backend/web-proxy-backend.toml" ]] && break; sleep 0.1; done

{
  cat "$DEMO/backend/web-proxy-backend.toml"
  cat <<TOML
web_proxy_name = "demo"
certificate_file = "$DEMO/cert/demo.crt"
private_key_file = "$DEMO/cert/demo.key"
auth_credentials_client_id = "demo-proxy"
auth_credentials_client_secret = "${WP_DEMO_SECRET:-demo-secret}"
corvel_extender_service_enabled = false
retry_interval = 10
http_proxy_port = $PROXY_PORT
whitelisted_global_urls = ["https://127.0.0.1:*", "http://127.0.0.1:*"]
blacklisted_urls = ["*localhost*"]
tls_insecure_verify_domains = ["127.0.0.1", "localhost"]

[shared]
send_regular_events_to_stdout = true
TOML
} >"$DEMO/etc/web-proxy-config.toml"

CA="$DEMO/backend/issuing-ca.pem"
cat <<EOF_HELP

The demo runs: backend https://127.0.0.1:$BACKEND_PORT, login site https://127.0.0.1:$SITE_PORT,
proxy http://127.0.0.1:$PROXY_PORT. Once the proxy logs that it enrolled and listens, try:

  # a login whose placeholder reaches the site as the real password
  curl -sS --proxy http://127.0.0.1:$PROXY_PORT --cacert $CA -A "curl/8 Session=demo-1 Role=demo" \\
       -d "username=alice&password=$PLACEHOLDER" https://127.0.0.1:$SITE_PORT/login

  # a blocked URL, answered with the blocked page
  curl -sS --proxy http://127.0.0.1:$PROXY_PORT --cacert $CA -A "curl/8 Session=demo-1 Role=demo" \\
       https://localhost:$SITE_PORT/private

  # an unknown session, refused
  curl -sS --proxy http://127.0.0.1:$PROXY_PORT --cacert $CA -A "curl/8 Session=nobody Role=demo" \\
       https://127.0.0.1:$SITE_PORT/

EOF_HELP

WP_SETTINGS_DIR="$DEMO/etc" "$ROOT/$BUILD/web-proxy" -run
