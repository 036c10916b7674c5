#!/usr/bin/env bash
# Load and leak run of the real binary: thousands of intercepted tunnels held open at once,
# then a long series of short tunnels, with the service's descriptors and resident memory
# sampled before and after, and the leak checker's verdict when the service is stopped.
# Usage: load_test.sh <build dir>
# Sizes can be lowered for a quick run: WP_LOAD_HELD, WP_LOAD_SERIES, WP_LOAD_PARALLEL.
set -uo pipefail
BUILD=$(cd "${1:?build dir}" && pwd)
WORK=$(mktemp -d /tmp/wp-load.XXXXXX)
HELD=${WP_LOAD_HELD:-5000}
SERIES=${WP_LOAD_SERIES:-20000}
PARALLEL=${WP_LOAD_PARALLEL:-6}
WARMUP=500
# Bounds. Descriptors: the service may keep a few more after the run (log, control
# connections being renewed), never one per tunnel. Memory, over the second half of the
# series: sanitizer builds keep freed blocks in quarantine (limited below) and cache
# them per size class, so the bound is generous; a tunnel's TLS state is far larger
# than the bound allows per tunnel, and a leak of 3 kB per tunnel still exceeds it.
MAX_FD_GROWTH=16
MAX_RSS_GROWTH_KB=$((32 * 1024))
SETTLE_S=30
SECRET='load-client-secret-3e9a'
TAG=load
source "$(dirname "$0")/lib.sh"

cpu_s() { awk '{printf "%.1f", ($14 + $15) / '"$(getconf CLK_TCK)"'}' "/proc/$1/stat" 2>/dev/null; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null; }
# Waits until the service's descriptors are back within the bound of $1.
settle_fds() {
  local limit=$(($1 + MAX_FD_GROWTH))
  for _ in $(seq $((SETTLE_S * 10))); do (($(fds "$PROXY_PID") <= limit)) && break; sleep 0.1; done
  fds "$PROXY_PID"
}
ulimit -n "$(ulimit -Hn)" 2>/dev/null

# ---- a loopback TLS origin that copes with thousands of idle keep-alive connections ----
cat >"$WORK/origin.py" <<'PY'
import asyncio, resource, ssl, sys

def raise_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

async def handle(reader, writer):
    try:
        while True:
            await reader.readuntil(b"\r\n\r\n")
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok")
            await writer.drain()
    except Exception:
        pass
    finally:
        writer.close()

async def main(cert, key, port_file):
    raise_limit()
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=ctx, backlog=4096)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()

asyncio.run(main(*sys.argv[1:4]))
PY

# ---- the browsers: CONNECT with the session's tokens, TLS verified against the issued CA ----
cat >"$WORK/client.py" <<'PY'
import asyncio, os, resource, ssl, sys, time

PROXY, TARGET, CA, UA, PID = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6])
STEP = 60  # seconds per step, generous for a loaded sanitizer run

def service_fds():
    return len(os.listdir(f"/proc/{PID}/fd"))

class Tunnel:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    async def get(self):
        self.writer.write(f"GET /t HTTP/1.1\r\nHost: 127.0.0.1:{TARGET}\r\nUser-Agent: {UA}\r\n\r\n".encode())
        head = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), STEP)
        if not head.startswith(b"HTTP/1.1 200 "):
            raise RuntimeError("answer: " + head.split(b"\r\n")[0].decode(errors="replace"))
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        body = await asyncio.wait_for(self.reader.readexactly(length), STEP)
        if body != b"ok":
            raise RuntimeError(f"body {body!r}")

    async def close(self):
        self.writer.close()
        try:
            await asyncio.wait_for(self.writer.wait_closed(), 5)
        except Exception:
            pass

async def open_tunnel(ctx):
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", PROXY), STEP)
    try:
        writer.write(f"CONNECT 127.0.0.1:{TARGET} HTTP/1.1\r\nHost: 127.0.0.1:{TARGET}\r\n"
                     f"User-Agent: {UA}\r\n\r\n".encode())
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), STEP)
        if head != b"HTTP/1.1 200 OK\r\n\r\n":
            raise RuntimeError("CONNECT: " + head.split(b"\r\n")[0].decode(errors="replace"))
        await asyncio.wait_for(writer.start_tls(ctx, server_hostname="127.0.0.1"), STEP)
        t = Tunnel(reader, writer)
        await t.get()
        return t
    except BaseException:
        writer.close()
        raise

class Tally:
    def __init__(self):
        self.ok = self.failed = 0
        self.first = None

    def fail(self, e):
        self.failed += 1
        if self.first is None:
            self.first = f"{type(e).__name__}: {e}"

async def hold(ctx, n, parallel):
    tally, held, sem = Tally(), [], asyncio.Semaphore(parallel)
    async def one():
        async with sem:
            try:
                held.append(await open_tunnel(ctx))
                tally.ok += 1
            except Exception as e:
                tally.fail(e)
    t0 = time.monotonic()
    await asyncio.gather(*(one() for _ in range(n)))
    opened_s = time.monotonic() - t0
    fds_held = service_fds()
    # Every held tunnel answers once more after all of them were opened.
    again = Tally()
    async def ask(t):
        async with sem:
            try:
                await t.get()
                again.ok += 1
            except Exception as e:
                again.fail(e)
    await asyncio.gather(*(ask(t) for t in held))
    await asyncio.gather(*(t.close() for t in held))
    print(f"held answered={tally.ok} failed={tally.failed} again={again.ok} open_s={opened_s:.1f} "
          f"service_fds_held={fds_held}", flush=True)
    for t in (tally, again):
        if t.first:
            print("first failure:", t.first, flush=True)
    return tally.ok == n and again.ok == n

async def series(ctx, n, parallel):
    tally, left = Tally(), [n]
    async def worker():
        while left[0] > 0:
            left[0] -= 1
            try:
                t = await open_tunnel(ctx)
                await t.close()
                tally.ok += 1
            except Exception as e:
                tally.fail(e)
    t0 = time.monotonic()
    await asyncio.gather(*(worker() for _ in range(parallel)))
    print(f"series answered={tally.ok} failed={tally.failed} seconds={time.monotonic() - t0:.1f}", flush=True)
    if tally.first:
        print("first failure:", tally.first, flush=True)
    return tally.ok == n

def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ctx = ssl.create_default_context(cafile=CA)
    mode, n, parallel = sys.argv[1], int(sys.argv[7]), int(sys.argv[8])
    run = hold if mode == "hold" else series
    good = asyncio.run(run(ctx, n, parallel))
    ru = resource.getrusage(resource.RUSAGE_SELF)
    print(f"client processor time {ru.ru_utime + ru.ru_stime:.1f} s", flush=True)
    sys.exit(0 if good else 1)

main()
PY

# ---- start-up: backend, origin, service (as in the service end-to-end run) ----
PROXY_PORT=$(free_port)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=load origin" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$WORK/origin.key" -out "$WORK/origin.crt" 2>/dev/null
python3 "$WORK/origin.py" "$WORK/origin.crt" "$WORK/origin.key" "$WORK/origin.port" >"$WORK/origin.log" 2>&1 &
ORIGIN_PID=$!
pids+=($ORIGIN_PID)
for _ in $(seq 100); do [[ -s "$WORK/origin.port" ]] && break; sleep 0.1; done
ORIGIN_PORT=$(cat "$WORK/origin.port")

cat >"$WORK/sessions.json" <<JSON
{"sessions": [
 {"session_id": "s-load", "role": "user", "web_service_objects": [{
   "random_key": "PH-load-0", "address": "https://127.0.0.1:$ORIGIN_PORT",
   "login_request_url": "https://127.0.0.1:$ORIGIN_PORT/login",
   "username": "load", "password": "not-used", "login_request_password_property": "password"}]}
]}
JSON
ASAN_OPTIONS=detect_leaks=0 "$BUILD/tools/devbackend/devbackend" --port 0 --data-dir "$WORK/backend" \
  --sessions "$WORK/sessions.json" --client-id load-proxy --client-secret "$SECRET" \
  >"$WORK/backend.out" 2>"$WORK/backend.log" &
pids+=($!)
for _ in $(seq 200); do [[ -s "$WORK/backend/web-proxy-backend.toml" ]] && break; sleep 0.1; done

mkdir -p "$WORK/etc" "$WORK/cert"
{
  cat "$WORK/backend/web-proxy-backend.toml"
  cat <<TOML
web_proxy_name = "load"
certificate_file = "$WORK/cert/load.crt"
private_key_file = "$WORK/cert/load.key"
auth_credentials_client_id = "load-proxy"
auth_credentials_client_secret = "$SECRET"
retry_interval = 2
http_proxy_port = $PROXY_PORT
https_proxy_port = 0
websocket_proxy_port = 0
whitelisted_global_urls = ["https://127.0.0.1:*"]
tls_insecure_verify_domains = ["127.0.0.1"]
# Held tunnels wait without a request while the others open; the default idle limit
# (60 s) would end the first ones before they are asked again.
tls_idle_timeout_sec = 900
TOML
} >"$WORK/etc/web-proxy-config.toml"

# A small quarantine keeps the memory figures about the service, not about the checker.
WP_SETTINGS_DIR="$WORK/etc" ASAN_OPTIONS=${WP_LOAD_SERVICE_ASAN:-detect_leaks=1:quarantine_size_mb=16} \
  "$BUILD/web-proxy" -run >"$WORK/proxy.out" 2>"$WORK/proxy.log" &
PROXY_PID=$!
pids+=($PROXY_PID)
for _ in $(seq 600); do
  curl -s -o /dev/null "http://127.0.0.1:$PROXY_PORT/" 2>/dev/null && break
  kill -0 "$PROXY_PID" 2>/dev/null || break
  sleep 0.1
done
if ! curl -s -o /dev/null "http://127.0.0.1:$PROXY_PORT/"; then
  bad "service starts, enrols and listens"
  tail -40 "$WORK/proxy.log"
  echo "$passes passed, $fails failed"
  exit 1
fi
ok "service starts, enrols and listens"

CA="$WORK/backend/issuing-ca.pem"
UA="load-client/1 Session=s-load Role=user"
client() { # mode count parallel
  timeout 600 python3 "$WORK/client.py" "$1" "$PROXY_PORT" "$ORIGIN_PORT" "$CA" "$UA" "$PROXY_PID" "$2" "$3"
}
T0=$SECONDS

# Warm-up: the forged certificate, the allocator's pools and the control connection settle.
out=$(client series "$WARMUP" "$PARALLEL")
echo "$out"
check "warm-up tunnels all answered" grep -q "failed=0" <<<"$out"
FD0=$(settle_fds "$(fds "$PROXY_PID")")
RSS0=$(rss_kb "$PROXY_PID")

out=$(client hold "$HELD" 200)
echo "$out"
check "$HELD tunnels held open at once all answered, twice" grep -q "answered=$HELD failed=0 again=$HELD" <<<"$out"
FD1=$(settle_fds "$FD0")
RSS1=$(rss_kb "$PROXY_PID")
echo "descriptors: $FD0 before, $(sed -n 's/.*service_fds_held=\([0-9]*\).*/\1/p' <<<"$out") while held, $FD1 after"
check "descriptors of the held tunnels are all given back" test "$FD1" -le $((FD0 + MAX_FD_GROWTH))

# The series in two halves: the first settles the allocator at this pattern, the second
# must not grow.
HALF=$((SERIES / 2))
answered=0
for half in 1 2; do
  out=$(client series "$HALF" "$PARALLEL")
  echo "$out"
  grep -q "answered=$HALF failed=0" <<<"$out" && answered=$((answered + HALF))
  if ((half == 1)); then RSS_MID=$(rss_kb "$PROXY_PID"); fi
done
check "$((2 * HALF)) tunnels in series all answered" test "$answered" -eq $((2 * HALF))
FD2=$(settle_fds "$FD1")
RSS2=$(rss_kb "$PROXY_PID")
echo "descriptors: $FD1 before the series, $FD2 after (bound +$MAX_FD_GROWTH)"
echo "resident memory: ${RSS0} kB after warm-up, ${RSS1} kB after the held tunnels, ${RSS_MID} kB in the" \
  "middle of the series, ${RSS2} kB after it (bound +${MAX_RSS_GROWTH_KB} kB over the second half)"
check "no descriptor growth over the series" test "$FD2" -le $((FD1 + MAX_FD_GROWTH))
check "memory growth over the second half of the series within bound" \
  test $((RSS2 - RSS_MID)) -le "$MAX_RSS_GROWTH_KB"
echo "load phases took $((SECONDS - T0)) s; processor time: service $(cpu_s "$PROXY_PID") s," \
  "origin $(cpu_s "$ORIGIN_PID") s"

# Stop: sanitizer builds run the leak check on SIGTERM before the process ends.
kill -TERM "$PROXY_PID"
for _ in $(seq 600); do kill -0 "$PROXY_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$PROXY_PID" 2>/dev/null && kill -KILL "$PROXY_PID"
wait "$PROXY_PID" 2>/dev/null
check "the leak checker reports nothing" bash -c '! grep -q "ERROR: LeakSanitizer" "$1"' _ "$WORK/proxy.log"
check "no sanitizer finding in the service's log" bash -c '! grep -qE "ERROR: AddressSanitizer|runtime error:" "$1"' _ \
  "$WORK/proxy.log"
check "the client secret stays out of the log" bash -c '! grep -qF "$1" "$2"/proxy.log "$2"/proxy.out' _ "$SECRET" "$WORK"
grep -A30 "ERROR: LeakSanitizer" "$WORK/proxy.log" | head -60

echo "$passes passed, $fails failed"
((fails == 0))
