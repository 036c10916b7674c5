#!/usr/bin/env bash
# End-to-end run of the real binary: development backend, a loopback login site, an
# upstream CONNECT proxy, and curl (and headless Chromium when installed) as browsers.
# Usage: service_e2e.sh <build dir>
set -uo pipefail
BUILD=$(cd "${1:?build dir}" && pwd)
SRC=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d /tmp/wp-e2e.XXXXXX)
PASSWORD='R3al!pass word'
PASSWORD2='Ext3nder&pw'
SECRET='e2e-client-secret-5b1f'
PH='PH-e2e-5c0ffee1'
PH2='PH-e2e-extender-77'
TAG=e2e
source "$(dirname "$0")/lib.sh"

wait_site() { for _ in $(seq 100); do curl -sk -o /dev/null "https://127.0.0.1:$SITE_PORT/" && return 0; sleep 0.1; done; return 1; }

SITE_PORT=$(free_port)
PROXY_PORT=$(free_port)
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=e2e site" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
  -keyout "$WORK/site.key" -out "$WORK/site.crt" 2>/dev/null

cat >"$WORK/sessions.json" <<JSON
{"sessions": [
 {"session_id": "s-form", "role": "user", "web_service_objects": [{
   "random_key": "$PH", "address": "https://127.0.0.1:$SITE_PORT",
   "login_request_url": "https://127.0.0.1:$SITE_PORT/login",
   "username": "alice", "password": "$PASSWORD", "login_request_password_property": "password"}]},
 {"session_id": "s-ext", "role": "user", "extender_route": "ext1", "web_service_objects": [{
   "random_key": "$PH2", "address": "https://127.0.0.1:$SITE_PORT",
   "login_request_url": "https://127.0.0.1:$SITE_PORT/login",
   "username": "bob", "password": "$PASSWORD2", "login_request_password_property": "password"}]}
]}
JSON

python3 "$SRC/tools/demosite/demosite.py" --port "$SITE_PORT" --cert "$WORK/site.crt" --key "$WORK/site.key" \
  --expect "$PASSWORD" --placeholder "$PH" >"$WORK/site.log" 2>&1 &
pids+=($!)
python3 "$SRC/tests/e2e/connect_proxy.py" "$WORK/upstream.port" "$WORK/upstream.log" &
pids+=($!)
"$BUILD/tools/devbackend/devbackend" --port 0 --data-dir "$WORK/backend" --sessions "$WORK/sessions.json" \
  --client-id e2e-proxy --client-secret "$SECRET" --extenders ext1 >"$WORK/backend.out" 2>"$WORK/backend.log" &
pids+=($!)
for _ in $(seq 200); do [[ -s "$WORK/backend/web-proxy-backend.toml" && -s "$WORK/upstream.port" ]] && break; sleep 0.1; done
BACKEND_PORT=$(cat "$WORK/backend/port")

mkdir -p "$WORK/etc" "$WORK/cert"
{
  cat "$WORK/backend/web-proxy-backend.toml"
  cat <<TOML
web_proxy_name = "e2e"
certificate_file = "$WORK/cert/e2e.crt"
private_key_file = "$WORK/cert/e2e.key"
auth_credentials_client_id = "e2e-proxy"
auth_credentials_client_secret = "$SECRET"
retry_interval = 2
http_proxy_port = $PROXY_PORT
https_proxy_port = 0
websocket_proxy_port = 0
whitelisted_global_urls = ["https://127.0.0.1:*", "http://127.0.0.1:*"]
blacklisted_urls = ["*localhost*"]
tls_insecure_verify_domains = ["127.0.0.1", "localhost"]
proxy_url = "http://127.0.0.1:$(cat "$WORK/upstream.port")"

[shared]
send_regular_events_to_stdout = true
TOML
} >"$WORK/etc/web-proxy-config.toml"

WP_SETTINGS_DIR="$WORK/etc" NOVU_LOG_LEVEL=DEBUG NOVU_TRACE=10 "$BUILD/web-proxy" -run >"$WORK/proxy.out" 2>"$WORK/proxy.log" &
pids+=($!)
PROXY_PID=$!
for _ in $(seq 600); do
  curl -s -o /dev/null "http://127.0.0.1:$PROXY_PORT/" 2>/dev/null && break
  kill -0 "$PROXY_PID" 2>/dev/null || break
  sleep 0.1
done
if ! curl -s -o /dev/null "http://127.0.0.1:$PROXY_PORT/"; then
  bad "service starts, enrols and listens"
  tail -40 "$WORK/proxy.log"
  echo "0 passed, 1 failed"
  exit 1
fi
ok "service starts, enrols and listens"

CA="$WORK/backend/issuing-ca.pem"
UA="e2e-curl/1 Session=s-form Role=user"
PX=(--proxy "http://127.0.0.1:$PROXY_PORT" --cacert "$CA" -sS --max-time 60)

out=$(curl "${PX[@]}" -A "$UA" -d "username=alice&password=$PH" "https://127.0.0.1:$SITE_PORT/login")
check "form login reaches the site with the real password" grep -q "Login OK" <<<"$out"

out=$(curl "${PX[@]}" -A "$UA" -H 'Content-Type: application/json' \
  -d "{\"username\":\"alice\",\"password\":\"$PH\"}" "https://127.0.0.1:$SITE_PORT/login")
check "JSON login reaches the site with the real password" grep -q "Login OK" <<<"$out"

out=$(curl "${PX[@]}" -A "$UA" -w '\n%{http_code}' "https://localhost:$SITE_PORT/private")
check "blocked URL gets 403 and the blocked page" bash -c '[[ "$1" == *"<h4>Blocked</h4>"* && "$1" == *403 ]]' _ "$out"

code=$(curl "${PX[@]}" -A "e2e Session=nobody Role=user" -o /dev/null -w '%{http_code}' "http://127.0.0.1:$SITE_PORT/")
check "unknown session on plain HTTP gets 403" test "$code" = 403

err=$(curl "${PX[@]}" -A "e2e Session=nobody Role=user" "https://127.0.0.1:$SITE_PORT/" 2>&1)
check "unknown session on CONNECT gets 502" grep -q "502" <<<"$err"

err=$(curl "${PX[@]}" -A "e2e-no-token" "https://127.0.0.1:$SITE_PORT/" 2>&1)
check "CONNECT without Session token gets 403" grep -q "403" <<<"$err"

out=$(curl "${PX[@]}" -A "$UA" "https://127.0.0.1:$SITE_PORT/echo")
check "session tokens are stripped from the User-Agent" bash -c '[[ "$1" == *"e2e-curl/1"* && "$1" != *"Session="* ]]' _ "$out"

check "targets are reached through the upstream CONNECT proxy" grep -q "CONNECT 127.0.0.1:$SITE_PORT" "$WORK/upstream.log"

# The extender session's site expects its own password: restart the site for it.
kill "${pids[0]}" 2>/dev/null; wait "${pids[0]}" 2>/dev/null
python3 "$SRC/tools/demosite/demosite.py" --port "$SITE_PORT" --cert "$WORK/site.crt" --key "$WORK/site.key" \
  --expect "$PASSWORD2" >>"$WORK/site.log" 2>&1 &
pids[0]=$!
wait_site
out=$(curl "${PX[@]}" -A "e2e Session=s-ext Role=user" -d "username=bob&password=$PH2" "https://127.0.0.1:$SITE_PORT/login")
check "extender-routed login reaches the site" grep -q "Login OK" <<<"$out"

curl -s -X POST -k "https://127.0.0.1:$BACKEND_PORT/admin/stop-answering?on=1" >/dev/null
code=$(curl "${PX[@]}" -A "$UA" -o /dev/null -w '%{http_code}' \
  -d "username=alice&password=$PH" "https://127.0.0.1:$SITE_PORT/login")
check "failed resolution gets 500" test "$code" = 500
curl -s -X POST -k "https://127.0.0.1:$BACKEND_PORT/admin/stop-answering?on=0" >/dev/null

if command -v chromium >/dev/null && command -v certutil >/dev/null && [[ -z "${WP_E2E_NO_BROWSER:-}" ]]; then
  export HOME="$WORK/home"
  mkdir -p "$HOME/.pki/nssdb"
  certutil -d "sql:$HOME/.pki/nssdb" -N --empty-password
  certutil -d "sql:$HOME/.pki/nssdb" -A -t "C,," -n e2e-ca -i "$CA"
  # Restart the site with the first session's password for the browser run.
  kill "${pids[0]}" 2>/dev/null; wait "${pids[0]}" 2>/dev/null
  python3 "$SRC/tools/demosite/demosite.py" --port "$SITE_PORT" --cert "$WORK/site.crt" --key "$WORK/site.key" \
    --expect "$PASSWORD" --placeholder "$PH" >>"$WORK/site.log" 2>&1 &
  pids[0]=$!
  wait_site
  CHROME=(chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --user-data-dir="$WORK/chrome-profile"
    --proxy-server="http://127.0.0.1:$PROXY_PORT" --proxy-bypass-list="<-loopback>"
    --user-agent="Mozilla/5.0 (X11; Linux x86_64) e2e Session=s-form Role=user" --virtual-time-budget=15000)
  timeout 120 "${CHROME[@]}" --dump-dom "https://127.0.0.1:$SITE_PORT/?autosubmit=1" >"$WORK/browser.out" 2>"$WORK/browser.log"
  timeout 120 "${CHROME[@]}" --window-size=800,600 --screenshot="$WORK/login.png" \
    "https://127.0.0.1:$SITE_PORT/?autosubmit=1" >>"$WORK/browser.log" 2>&1
  check "headless Chromium logs in through the proxy" grep -q "Login OK" "$WORK/browser.out"
  mkdir -p "$BUILD/artifacts" && cp -f "$WORK/login.png" "$BUILD/artifacts/" 2>/dev/null
else
  echo "SKIP: headless Chromium (not installed)"
fi

kill "$PROXY_PID" 2>/dev/null
sleep 0.3
check "no log line holds a real password or the client secret" \
  bash -c '! grep -qF -e "$1" -e "$2" -e "$3" "$4"/proxy.log "$4"/proxy.out' _ "$PASSWORD" "$PASSWORD2" "$SECRET" "$WORK"

echo "$passes passed, $fails failed"
((fails == 0))
