#!/usr/bin/env bash
# Benchmark rig: web-proxy against Squid (ssl-bump), mitmproxy, nginx as a TLS-terminating
# reverse proxy (the limit) and direct access, all on one loopback HTTPS origin (nginx).
# Runs as root on Debian 12. One command reproduces everything:
#
#   bench/run.sh [--quick] [--repeats N] [--duration S] [--subjects "web-proxy squid ..."] [--keep]
#   bench/run.sh --profile     # web-proxy only: allocations, futex calls, callgrind profiles, idle heap
#   --profile-parts "counts callgrind massif"   a subset of the profile
#   --no-build uses the binaries already in $WP_BENCH_BUILD (default build-bench) as they are.
#   --out DIR  results elsewhere than bench/results
#   --nodelay  experiment: web-proxy runs with TCP_NODELAY forced on accepted sockets (LD_PRELOAD).
#
# The subject under test runs on core 0 (taskset, all its processes); the load generator, the
# origin and the development backend run on core 1. Each figure is the median of the repeats;
# every repeat starts the subject afresh. Results: bench/results/ (raw CSV, JSON, table, PNG).
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${WP_BENCH_BUILD:-$SRC/build-bench}
OUT=$SRC/bench/results
REPEATS=3
DUR=8              # seconds per throughput measurement
LAT_DUR=5          # seconds of the fixed-rate latency measurement
LAT_RATE=200       # requests per second for the latency figure (the same for every subject)
IDLE=1000          # idle intercepted tunnels held for the memory figure
SIGN_TUNNELS=1000  # tunnels to one origin for the signing count
PROF_DIV=1         # --quick divides the profiled request counts
SUBJECTS="web-proxy engine squid mitmproxy nginx-reverse direct"
KEEP=0
MODE=bench
BUILD_IT=1
NODELAY=0
PROFILE_PARTS="counts callgrind massif"
while (($#)); do
  case $1 in
    --quick) REPEATS=1; DUR=3; LAT_DUR=2; IDLE=200; SIGN_TUNNELS=200; PROF_DIV=10 ;;
    --repeats) REPEATS=$2; shift ;;
    --duration) DUR=$2; shift ;;
    --subjects) SUBJECTS=$2; shift ;;
    --keep) KEEP=1 ;;
    --profile) MODE=profile ;;
    --profile-parts) MODE=profile; PROFILE_PARTS=$2; shift ;;
    --no-build) BUILD_IT=0 ;;
    --nodelay) NODELAY=1 ;;
    --out) OUT=$2; shift ;;
    -h|--help) sed -n 2,14p "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

log() { echo "bench: $*" >&2; }
die() { log "$*"; exit 1; }

# --- packages ---------------------------------------------------------------------------
PACKAGES=(nginx squid-openssl mitmproxy gnuplot-nox util-linux openssl curl python3 procps valgrind strace
  build-essential cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libtomlplusplus-dev libpugixml-dev libtcmalloc-minimal4 libbenchmark-dev)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  # Installing nginx or squid must not start them on their public default ports.
  made_policy=0
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d && made_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
  ((made_policy)) && rm -f /usr/sbin/policy-rc.d
fi

# --- build ------------------------------------------------------------------------------
if ((BUILD_IT)); then
  log "building Release binaries in $BUILD"
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWP_BENCH=ON -DWP_TESTS=OFF >/dev/null
  ninja -C "$BUILD" -j2 web-proxy devbackend wp_loadgen wp_engine >/dev/null
fi
for b in web-proxy tools/devbackend/devbackend bench/wp_loadgen bench/wp_engine; do
  [[ -x $BUILD/$b ]] || die "missing $BUILD/$b"
done
LOADGEN=$BUILD/bench/wp_loadgen

# --- scratch dir, pids, clean-up ---------------------------------------------------------
WORK=$(mktemp -d /tmp/wp-bench.XXXXXX)
chmod 755 "$WORK"  # nginx and squid workers drop to their own users
declare -A PIDS=()
stop_pid() {
  local p=$1
  kill "$p" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}
cleanup() {
  for name in "${!PIDS[@]}"; do stop_pid "${PIDS[$name]}"; done
  if ((KEEP)); then log "scratch kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"  # 1000 idle tunnels need 2000+ descriptors

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { # seconds, command...
  local t=$1; shift
  for _ in $(seq $((t * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# --- PKI ----------------------------------------------------------------------------------
PKI=$WORK/pki
mkdir -p "$PKI"
ossl() { openssl "$@" 2>/dev/null; }
ossl req -x509 -newkey rsa:2048 -nodes -days 3 -subj "/CN=bench origin CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$PKI/origin-ca.key" -out "$PKI/origin-ca.pem"
ossl req -newkey rsa:2048 -nodes -subj "/CN=bench origin" -keyout "$PKI/origin.key" -out "$PKI/origin.csr"
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature,keyEncipherment\n' \
  >"$PKI/origin.ext"
ossl x509 -req -in "$PKI/origin.csr" -CA "$PKI/origin-ca.pem" -CAkey "$PKI/origin-ca.key" -CAcreateserial \
  -days 2 -extfile "$PKI/origin.ext" -out "$PKI/origin.crt"
ossl req -x509 -newkey rsa:2048 -nodes -days 3 -subj "/CN=bench squid CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$PKI/squid-ca.key" -out "$PKI/squid-ca.pem"
ossl req -x509 -newkey rsa:2048 -nodes -days 3 -subj "/CN=bench engine CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$PKI/engine-ca.key" -out "$PKI/engine-ca.pem"
# The origin CA joins the system roots for web-proxy, which verifies targets against them.
cat /etc/ssl/certs/ca-certificates.crt "$PKI/origin-ca.pem" >"$PKI/roots.pem" 2>/dev/null ||
  cp "$PKI/origin-ca.pem" "$PKI/roots.pem"
chmod 644 "$PKI"/*

# --- origin (core 1) ----------------------------------------------------------------------
ORIGIN_PORT=$(free_port)
mkdir -p "$WORK/www" "$WORK/origin"
head -c 1024 /dev/urandom >"$WORK/www/1k"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$WORK/www/10m"
chmod -R a+rX "$WORK/www"
nginx_common() { # dir
  cat <<EOF
worker_processes 1;
user www-data;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
worker_rlimit_nofile 16384;
events { worker_connections 8192; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $1/body; proxy_temp_path $1/proxy; fastcgi_temp_path $1/fcgi;
  uwsgi_temp_path $1/uwsgi; scgi_temp_path $1/scgi;
  keepalive_requests 10000000;
  keepalive_timeout 600s;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_certificate $PKI/origin.crt;
  ssl_certificate_key $PKI/origin.key;
EOF
}
{
  nginx_common "$WORK/origin"
  cat <<EOF
  server {
    listen 127.0.0.1:$ORIGIN_PORT ssl;
    root $WORK/www;
    location = /login { default_type text/plain; return 200 "Login OK\n"; }
  }
}
EOF
} >"$WORK/origin/nginx.conf"
taskset -c 1 nginx -c "$WORK/origin/nginx.conf" &
PIDS[origin]=$!
# Named as a browser would: the name goes into CONNECT, SNI and the verification.
ORIGIN=https://localhost:$ORIGIN_PORT
wait_for 10 curl -sf --cacert "$PKI/origin-ca.pem" -o /dev/null "$ORIGIN/1k" || die "origin did not start"
chmod 644 "$PKI/origin.key"  # read by the workers of the reverse proxy too; scratch only

# --- process figures -------------------------------------------------------------------------
CLK_TCK=$(getconf CLK_TCK)
tree_pids() { # root pid -> root and all descendants
  local all=("$1") frontier=("$1") next
  while ((${#frontier[@]})); do
    next=()
    for p in "${frontier[@]}"; do
      for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do next+=("$c"); done
    done
    all+=("${next[@]}")
    frontier=("${next[@]}")
  done
  echo "${all[@]}"
}
cpu_ticks() { # root pid -> utime+stime of the tree
  local sum=0 p f
  for p in $(tree_pids "$1"); do
    f=$(cat /proc/"$p"/stat 2>/dev/null) || continue
    f=${f##*) }  # fields after the command name
    read -r -a a <<<"$f"
    sum=$((sum + a[11] + a[12]))
  done
  echo "$sum"
}
rss_kib() { # root pid -> resident KiB of the tree
  local sum=0 p v
  for p in $(tree_pids "$1"); do
    v=$(awk '/^VmRSS:/ {print $2}' /proc/"$p"/status 2>/dev/null) || continue
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

RAW=$WORK/raw.csv
echo "subject,figure,repeat,value" >"$RAW"
record() { echo "$1,$2,$3,$4" >>"$RAW"; log "  $1 $2 #$3 = $4"; }
kv() { # key line -> value
  tr ' ' '\n' <<<"$2" | awk -F= -v k="$1" '$1 == k {print $2}'
}

# --- subjects (core 0) -----------------------------------------------------------------------
WP_WRAP=()       # command prefix for web-proxy (profiling)
WP_ENV=()        # extra environment for web-proxy (profiling)
read -r -a WP_EXTRA_ENV <<<"${WP_BENCH_ENV:-}"  # experiments: extra environment for web-proxy
WP_PRELOAD=""    # LD_PRELOAD libraries for web-proxy
SUBJECT_PID=""   # root process whose tree is measured; empty for direct
PROXY=""         # host:port of the forward proxy; empty for direct and reverse
TARGET_BASE=""   # https base URL the load generator asks for
VERIFY_CA=""     # CA that signs what the load generator is shown
UA="wp-bench/1 Session=s-bench Role=user"
PASSWORD=$(openssl rand -hex 12)
SECRET=$(openssl rand -hex 16)
PH="PH-bench-$(openssl rand -hex 6)"

start_backend() {
  [[ -n ${PIDS[backend]:-} ]] && return 0
  cat >"$WORK/sessions.json" <<JSON
{"sessions": [{"session_id": "s-bench", "role": "user", "web_service_objects": [{
  "random_key": "$PH", "address": "$ORIGIN", "login_request_url": "$ORIGIN/login",
  "username": "alice", "password": "$PASSWORD", "login_request_password_property": "password"}]}]}
JSON
  taskset -c 1 "$BUILD/tools/devbackend/devbackend" --port 0 --data-dir "$WORK/backend" --sessions "$WORK/sessions.json" \
    --client-id bench-proxy --client-secret "$SECRET" >"$WORK/backend.out" 2>"$WORK/backend.log" &
  PIDS[backend]=$!
  wait_for 20 test -s "$WORK/backend/web-proxy-backend.toml" || die "devbackend did not start"
  WP_PORT=$(free_port)
  mkdir -p "$WORK/wp/etc" "$WORK/wp/cert"
  {
    cat "$WORK/backend/web-proxy-backend.toml"
    cat <<TOML
web_proxy_name = "bench"
certificate_file = "$WORK/wp/cert/bench.crt"
private_key_file = "$WORK/wp/cert/bench.key"
auth_credentials_client_id = "bench-proxy"
auth_credentials_client_secret = "$SECRET"
retry_interval = 2
http_proxy_port = $WP_PORT
https_proxy_port = 0
websocket_proxy_port = 0
whitelisted_global_urls = ["https://localhost:*"]
tls_idle_timeout_sec = 600
TOML
  } >"$WORK/wp/etc/web-proxy-config.toml"
  # The counting run needs the log on standard error; the measured runs log nowhere, as a
  # service without syslog settings does.
  mkdir -p "$WORK/wp/etc-trace"
  { cat "$WORK/wp/etc/web-proxy-config.toml"; printf '\n[shared]\nsend_regular_events_to_stdout = true\n'; } \
    >"$WORK/wp/etc-trace/web-proxy-config.toml"
}

start_subject() { # name [trace level: DEBUG with numbered trace lines up to it]
  local name=$1 trace=${2:-0} level=INFO etc=$WORK/wp/etc
  ((trace > 0)) && level=DEBUG etc=$WORK/wp/etc-trace
  PROXY="" SUBJECT_PID="" TARGET_BASE=$ORIGIN VERIFY_CA=$PKI/origin-ca.pem
  case $name in
    web-proxy)
      start_backend
      local preload=$WP_PRELOAD
      ((NODELAY)) && preload="$WORK/nodelay_shim.so $preload"
      env -u ALL_PROXY -u all_proxy -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy \
        SSL_CERT_FILE="$PKI/roots.pem" WP_SETTINGS_DIR="$etc" NOVU_LOG_LEVEL=$level NOVU_TRACE="$trace" LD_PRELOAD="$preload" "${WP_ENV[@]}" "${WP_EXTRA_ENV[@]}" \
        taskset -c 0 "${WP_WRAP[@]}" "$BUILD/web-proxy" -run >>"$WORK/wp/proxy.out" 2>>"$WORK/wp/proxy.log" &
      SUBJECT_PID=$!
      PROXY=127.0.0.1:$WP_PORT
      VERIFY_CA=$WORK/backend/issuing-ca.pem
      ;;
    engine)
      # The interception engine alone: pass-through handlers, no backend, no policy.
      local port
      port=$(free_port)
      env SSL_CERT_FILE="$PKI/roots.pem" "${WP_EXTRA_ENV[@]}" taskset -c 0 "$BUILD/bench/wp_engine" \
        --listen "127.0.0.1:$port" --ca-cert "$PKI/engine-ca.pem" --ca-key "$PKI/engine-ca.key" \
        >"$WORK/engine.out" 2>&1 &
      SUBJECT_PID=$!
      wait_for 30 grep -q '^listening' "$WORK/engine.out" || die "wp_engine did not start"
      PROXY=127.0.0.1:$port
      VERIFY_CA=$PKI/engine-ca.pem
      ;;
    squid)
      local d=$WORK/squid port
      port=$(free_port)
      rm -rf "$d" && mkdir -p "$d"
      /usr/lib/squid/security_file_certgen -c -s "$d/ssl_db" -M 16MB >/dev/null
      cat >"$d/squid.conf" <<EOF
http_port 127.0.0.1:$port ssl-bump generate-host-certificates=on dynamic_cert_mem_cache_size=16MB tls-cert=$PKI/squid-ca.pem tls-key=$PKI/squid-ca.key
sslcrtd_program /usr/lib/squid/security_file_certgen -s $d/ssl_db -M 16MB
sslcrtd_children 4 startup=1 idle=1
acl step1 at_step SslBump1
acl step2 at_step SslBump2
ssl_bump peek step1
ssl_bump stare step2
ssl_bump bump all
tls_outgoing_options cafile=$PKI/origin-ca.pem
http_access allow localhost
http_access deny all
cache deny all
cache_mem 8 MB
access_log none
cache_store_log none
cache_log $d/cache.log
pid_filename $d/squid.pid
coredump_dir $d
netdb_filename none
visible_hostname bench
pinger_enable off
dns_nameservers 127.0.0.1
max_filedescriptors 16384
client_idle_pconn_timeout 10 minutes
pconn_timeout 10 minutes
read_timeout 10 minutes
shutdown_lifetime 1 seconds
cache_effective_user proxy
EOF
      chown -R proxy:proxy "$d"
      chmod 644 "$PKI/squid-ca.key"
      taskset -c 0 squid -N -f "$d/squid.conf" >"$d/squid.out" 2>&1 &
      SUBJECT_PID=$!
      PROXY=127.0.0.1:$port
      VERIFY_CA=$PKI/squid-ca.pem
      ;;
    mitmproxy)
      local d=$WORK/mitm port
      port=$(free_port)
      mkdir -p "$d"
      # Large bodies are streamed, as a deployment for downloads would; the rest is default.
      taskset -c 0 mitmdump -q --listen-host 127.0.0.1 --listen-port "$port" --set confdir="$d" \
        --set ssl_verify_upstream_trusted_ca="$PKI/origin-ca.pem" --set stream_large_bodies=1m \
        >"$d/mitm.out" 2>&1 &
      SUBJECT_PID=$!
      PROXY=127.0.0.1:$port
      wait_for 30 test -s "$d/mitmproxy-ca-cert.pem" || die "mitmproxy did not make its CA"
      VERIFY_CA=$d/mitmproxy-ca-cert.pem
      ;;
    nginx-reverse)
      local d=$WORK/reverse port
      port=$(free_port)
      mkdir -p "$d"
      {
        nginx_common "$d"
        cat <<EOF
  upstream origin { server 127.0.0.1:$ORIGIN_PORT; keepalive 64; }
  server {
    listen 127.0.0.1:$port ssl;
    location / {
      proxy_pass https://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_ssl_verify on;
      proxy_ssl_name localhost;
      proxy_ssl_trusted_certificate $PKI/origin-ca.pem;
      proxy_ssl_session_reuse on;
      proxy_max_temp_file_size 0;
    }
  }
}
EOF
      } >"$d/nginx.conf"
      taskset -c 0 nginx -c "$d/nginx.conf" &
      SUBJECT_PID=$!
      TARGET_BASE=https://localhost:$port
      ;;
    direct) ;;
    *) die "unknown subject $name" ;;
  esac
  PIDS[subject]=${SUBJECT_PID:-}
  [[ -z ${PIDS[subject]} ]] && unset 'PIDS[subject]'
  # Ready when one verified request goes through.
  local via=()
  [[ -n $PROXY ]] && via=(--proxy "$PROXY")
  wait_for 120 "$LOADGEN" --mode keepalive --target "$TARGET_BASE/1k" "${via[@]}" --ca "$VERIFY_CA" \
    --ua "$UA" -c 1 --requests 1 -d 5 --timeout 5 || die "$name does not serve (logs in $WORK)"
}

stop_subject() {
  [[ -n ${PIDS[subject]:-} ]] && stop_pid "${PIDS[subject]}"
  unset 'PIDS[subject]'
  SUBJECT_PID=""
}

# Runs the load generator with the subject's CPU counted around it; prints its line plus
# cpu_s=<subject CPU seconds>.
measure() { # loadgen args...
  local via=() before after line
  [[ -n $PROXY ]] && via=(--proxy "$PROXY")
  before=0
  [[ -n $SUBJECT_PID ]] && before=$(cpu_ticks "$SUBJECT_PID")
  line=$(taskset -c 1 "$LOADGEN" "${via[@]}" --ca "$VERIFY_CA" --ua "$UA" "$@" 2>>"$WORK/loadgen.err") || true
  after=0
  [[ -n $SUBJECT_PID ]] && after=$(cpu_ticks "$SUBJECT_PID")
  echo "$line cpu_s=$(python3 -c "print(round(($after - $before) / $CLK_TCK, 3))")"
}

per_cpu() { # amount cpu_s -> amount per CPU-second, or empty
  python3 -c "import sys; a, c = float(sys.argv[1] or 0), float(sys.argv[2] or 0); print(round(a / c, 1) if c > 0 else '')" "$1" "$2"
}

check_failures() { # subject figure line
  local f
  f=$(kv failures "$3")
  [[ ${f:-0} == 0 ]] || log "  $1 $2: $f failures ($(kv fail_verify "$3") verification): $3"
  record "$1" "${2}_failures" "$r" "${f:-0}"
}

idle_memory() { # subject repeat
  local s=$1 before after out fifo=$WORK/hold.fifo lg
  local via=()
  [[ -n $PROXY ]] && via=(--proxy "$PROXY")
  rm -f "$fifo" && mkfifo "$fifo"
  before=$(rss_kib "$SUBJECT_PID")
  out=$WORK/idle.out
  : >"$out"
  taskset -c 1 "$LOADGEN" --mode idle --idle "$IDLE" -c 50 --timeout 30 --target "$TARGET_BASE/1k" "${via[@]}" \
    --ca "$VERIFY_CA" --ua "$UA" <"$fifo" >"$out" 2>>"$WORK/loadgen.err" &
  lg=$!
  exec 7>"$fifo"
  if ! wait_for 180 grep -q '^ready' "$out"; then
    exec 7>&-
    wait "$lg" || true
    log "  $s idle: no ready line"
    return 0
  fi
  sleep 1  # let the last handshakes settle
  after=$(rss_kib "$SUBJECT_PID")
  [[ -n ${IDLE_HOOK:-} ]] && $IDLE_HOOK
  exec 7>&-
  wait "$lg" || true
  local held line
  held=$(awk '/^ready/ {sub("held=", "", $2); print $2}' "$out")
  line=$(grep '^mode=' "$out" || true)
  ((held > 0)) || return 0
  record "$s" idle_kib_per_tunnel "$2" "$(python3 -c "print(round(($after - $before) / $held, 1))")"
  record "$s" idle_held "$2" "$held"
  record "$s" idle_still_alive "$2" "$(kv still_alive "$line")"
  record "$s" rss_before_kib "$2" "$before"
}

run_subject() { # subject repeat
  local s=$1 r=$2 line cpu
  log "$s: repeat $r"
  start_subject "$s"
  # Warm-up: lazy set-up and the forged certificate of the origin are not what is measured.
  measure --mode keepalive --target "$TARGET_BASE/1k" -c 4 -d 1 >/dev/null
  if [[ -n $SUBJECT_PID && $s != direct ]]; then idle_memory "$s" "$r"; fi

  line=$(measure --mode keepalive --target "$TARGET_BASE/1k" -c 50 -d "$DUR")
  cpu=$(kv cpu_s "$line")
  record "$s" keepalive_rps "$r" "$(kv rps "$line")"
  record "$s" keepalive_per_cpu_s "$r" "$(per_cpu "$(kv requests "$line")" "$cpu")"
  check_failures "$s" keepalive "$line"

  line=$(measure --mode keepalive --target "$TARGET_BASE/1k" -c 50 --rate "$LAT_RATE" -d "$LAT_DUR")
  record "$s" latency_p50_ms "$r" "$(kv p50_ms "$line")"
  record "$s" latency_p99_ms "$r" "$(kv p99_ms "$line")"
  check_failures "$s" latency "$line"

  line=$(measure --mode tunnels --target "$TARGET_BASE/1k" -c 20 -d "$DUR")
  cpu=$(kv cpu_s "$line")
  record "$s" tunnels_per_s "$r" "$(kv rps "$line")"  # one request per tunnel
  record "$s" tunnels_per_cpu_s "$r" "$(per_cpu "$(kv requests "$line")" "$cpu")"
  check_failures "$s" tunnels "$line"

  # The same with clients that offer their last session, as browsers do.
  line=$(measure --mode tunnels --target "$TARGET_BASE/1k" -c 20 -d "$DUR" --resume)
  cpu=$(kv cpu_s "$line")
  record "$s" resumed_tunnels_per_s "$r" "$(kv rps "$line")"
  record "$s" resumed_tunnels_per_cpu_s "$r" "$(per_cpu "$(kv requests "$line")" "$cpu")"
  record "$s" resumed_share "$r" "$(python3 -c "print(round($(kv resumed "$line") / max(1, $(kv opened "$line")), 3))")"
  check_failures "$s" resumed_tunnels "$line"

  line=$(measure --mode bulk --target "$TARGET_BASE/10m" -c 4 -d "$DUR" --timeout 30)
  cpu=$(kv cpu_s "$line")
  record "$s" bulk_mb_per_s "$r" "$(kv mb_per_s "$line")"
  record "$s" bulk_mb_per_cpu_s "$r" "$(per_cpu "$(python3 -c "print($(kv bytes "$line") / 1e6)")" "$cpu")"
  check_failures "$s" bulk "$line"

  if [[ $s == web-proxy ]]; then
    local resolves_before resolves
    resolves_before=$(grep -c 'resolve request' "$WORK/backend.log" || true)
    line=$(measure --mode login --target "$TARGET_BASE/login" -c 50 -d "$DUR" \
      --body "username=alice&password=$PH")
    cpu=$(kv cpu_s "$line")
    resolves=$(($(grep -c 'resolve request' "$WORK/backend.log" || true) - resolves_before))
    record "$s" login_rps "$r" "$(kv rps "$line")"
    record "$s" login_per_cpu_s "$r" "$(per_cpu "$(kv requests "$line")" "$cpu")"
    record "$s" login_resolutions_per_request "$r" "$(python3 -c "print(round($resolves / max(1, $(kv requests "$line")), 3))")"
    check_failures "$s" login "$line"
  fi
  stop_subject
}

# Forged-certificate signings for tunnels to one origin, from the engine's trace lines.
count_signings() {
  log "web-proxy: signings per $SIGN_TUNNELS tunnels"
  start_subject web-proxy 10
  local before after line
  before=$(grep -c 'returning generated cert' "$WORK/wp/proxy.log" || true)
  line=$(measure --mode tunnels --target "$TARGET_BASE/1k" -c 20 --requests "$SIGN_TUNNELS" -d 300)
  after=$(grep -c 'returning generated cert' "$WORK/wp/proxy.log" || true)
  # The readiness probe's tunnel already paid the one signing; count it when it is the only one.
  record web-proxy signings_per_1000_tunnels 1 "$(python3 -c "print(round(($after) * 1000 / ($(kv requests "$line") + 1), 3))")"
  record web-proxy signings_total 1 "$after"
  record web-proxy signing_run_tunnels 1 "$(kv requests "$line")"
  grep -q 'returning cert from cache' "$WORK/wp/proxy.log" && record web-proxy cache_hits_seen 1 1
  stop_subject
}

# --- profile (web-proxy) ---------------------------------------------------------------------------
massif_snapshot() { # file
  vgdb --pid="$SUBJECT_PID" detailed_snapshot "$WORK/massif.snap" >/dev/null 2>&1 || return 0
  ms_print "$WORK/massif.snap" >"$1" 2>/dev/null || cp "$WORK/massif.snap" "$1"
  IDLE_PROFILED=$IDLE
}

profile() {
  local P=$OUT/profile line before after n mode
  mkdir -p "$P"
  gcc -O2 -shared -fPIC -o "$WORK/malloc_count.so" "$SRC/bench/malloc_count.c" -ldl -lpthread
  if [[ " $PROFILE_PARTS " == *" counts "* ]]; then
  # Allocations and futex calls per request, at full speed.
  WP_PRELOAD=$WORK/malloc_count.so WP_ENV=(MALLOC_COUNT_FILE="$WORK/malloc.txt")
  start_subject web-proxy
  WP_PRELOAD="" WP_ENV=()
  measure --mode keepalive --target "$TARGET_BASE/1k" -c 50 -d 2 >/dev/null
  echo "threads=$(ls /proc/"$SUBJECT_PID"/task | wc -l)" >"$P/allocations.txt"
  for mode in keepalive tunnels login bulk; do
    local args=(--mode "$mode" --target "$TARGET_BASE/1k" -c 50 --requests $((20000 / PROF_DIV)) -d 60)
    [[ $mode == tunnels ]] && args=(--mode tunnels --target "$TARGET_BASE/1k" -c 20 --requests $((2000 / PROF_DIV)) -d 60)
    [[ $mode == login ]] && args=(--mode login --target "$TARGET_BASE/login" -c 50 --requests $((5000 / PROF_DIV)) -d 60
      --body "username=alice&password=$PH")
    [[ $mode == bulk ]] && args=(--mode bulk --target "$TARGET_BASE/10m" -c 4 --requests $((200 / PROF_DIV)) -d 60 --timeout 30)
    sleep 0.3
    before=$(cat "$WORK/malloc.txt")
    timeout 70 strace -f -qq -c -e trace=futex,epoll_wait,sendto,sendmsg,recvfrom,read,write,writev -o "$P/syscalls-$mode.txt" \
      -p "$SUBJECT_PID" &
    local st=$!
    sleep 0.5
    line=$(measure "${args[@]}")
    kill -INT "$st" 2>/dev/null; wait "$st" 2>/dev/null || true
    sleep 0.3
    after=$(cat "$WORK/malloc.txt")
    n=$(kv requests "$line")
    python3 - "$mode" "$n" "$before" "$after" >>"$P/allocations.txt" <<'PY'
import sys
mode, n, b, a = sys.argv[1], int(sys.argv[2] or 0), dict(x.split("=") for x in sys.argv[3].split()), dict(x.split("=") for x in sys.argv[4].split())
calls = int(a["calls"]) - int(b["calls"]); size = int(a["bytes"]) - int(b["bytes"])
print(f"{mode}: requests={n} allocations_per_request={calls / max(n, 1):.1f} bytes_per_request={size / max(n, 1):.0f}")
PY
    log "  $(tail -1 "$P/allocations.txt") (strace attached: $(awk '/futex/ {print $4}' "$P/syscalls-$mode.txt") futex calls)"
  done
  stop_subject
  fi

  if [[ " $PROFILE_PARTS " == *" callgrind "* ]]; then
  # Where the time goes: callgrind, collecting only during the load.
  WP_WRAP=(valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$WORK/callgrind.out.%p")
  start_subject web-proxy
  WP_WRAP=()
  for mode in keepalive tunnels login bulk; do
    # Few connections, many requests each: the keep-alive profile is not the handshakes'.
    local args=(--mode keepalive --target "$TARGET_BASE/1k" -c 4 --requests $((4000 / PROF_DIV)) -d 120 --timeout 60)
    [[ $mode == tunnels ]] && args=(--mode tunnels --target "$TARGET_BASE/1k" -c 4 --requests $((300 / PROF_DIV)) -d 120 --timeout 60)
    [[ $mode == login ]] && args=(--mode login --target "$TARGET_BASE/login" -c 4 --requests $((2000 / PROF_DIV)) -d 120
      --timeout 60 --body "username=alice&password=$PH")
    [[ $mode == bulk ]] && args=(--mode bulk --target "$TARGET_BASE/10m" -c 1 --requests 3 -d 120 --timeout 120)
    callgrind_control -z "$SUBJECT_PID" >/dev/null
    callgrind_control -i on "$SUBJECT_PID" >/dev/null
    line=$(measure "${args[@]}")
    callgrind_control -i off "$SUBJECT_PID" >/dev/null
    callgrind_control --dump="$mode" "$SUBJECT_PID" >/dev/null
    sleep 1
    local f
    f=$(grep -l "Trigger: dump $mode" "$WORK"/callgrind.out.* | head -1) || true
    [[ -n $f ]] || { log "  no callgrind dump for $mode"; continue; }
    echo "# $mode: $(kv requests "$line") requests" >"$P/callgrind-$mode-self.txt"
    callgrind_annotate --inclusive=no "$f" >"$WORK/annotate.txt" || true
    sed -n 1,70p "$WORK/annotate.txt" >>"$P/callgrind-$mode-self.txt"
    callgrind_annotate --inclusive=yes "$f" >"$WORK/annotate.txt" || true
    sed -n 1,120p "$WORK/annotate.txt" >"$P/callgrind-$mode-inclusive.txt"
    cp "$f" "$P/callgrind.out.$mode"
    log "  callgrind $mode: $(kv requests "$line") requests profiled"
  done
  stop_subject
  fi

  if [[ " $PROFILE_PARTS " == *" massif "* ]]; then
  # Where an idle tunnel's memory goes: a massif heap snapshot taken while they are held.
  WP_WRAP=(valgrind --tool=massif --vgdb=yes --massif-out-file="$WORK/massif.out")
  start_subject web-proxy
  WP_WRAP=()
  measure --mode keepalive --target "$TARGET_BASE/1k" -c 4 --requests 40 -d 60 --timeout 60 >/dev/null
  local idle_save=$IDLE
  IDLE=$((200 / PROF_DIV > 20 ? 200 / PROF_DIV : 20))
  IDLE_HOOK="massif_snapshot $P/massif-idle.txt"
  idle_memory web-proxy-massif 1
  IDLE=$idle_save IDLE_HOOK=""
  stop_subject
  log "  massif: heap of ${IDLE_PROFILED:-0} idle tunnels in $P/massif-idle.txt"
  fi
  log "profile in $P"
}

if ((NODELAY)); then
  gcc -O2 -shared -fPIC -o "$WORK/nodelay_shim.so" "$SRC/bench/nodelay_shim.c" -ldl
  log "experiment: TCP_NODELAY forced on web-proxy's accepted sockets"
fi
log "origin at $ORIGIN; repeats=$REPEATS duration=${DUR}s idle=$IDLE; scratch $WORK"
if [[ $MODE == profile ]]; then
  profile
  exit 0
fi
for s in $SUBJECTS; do
  for r in $(seq "$REPEATS"); do run_subject "$s" "$r"; done
  [[ $s == web-proxy ]] && count_signings
done

# --- report ------------------------------------------------------------------------------------
mkdir -p "$OUT"
cp "$RAW" "$OUT/raw.csv"
{
  echo "date=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "kernel=$(uname -r)"
  echo "cpu=$(awk -F: '/model name/ {print $2; exit}' /proc/cpuinfo | sed 's/^ *//')"
  echo "cores=$(nproc)"
  echo "web_proxy_commit=${WP_BENCH_COMMIT:-$(git -C "$SRC" rev-parse --short HEAD 2>/dev/null || echo unknown)}"
  ((NODELAY)) && echo "experiment=TCP_NODELAY forced on web-proxy's accepted sockets"
  echo "nginx=$(nginx -v 2>&1 | sed 's/.*nginx\///')"
  echo "squid=$(squid -v | awk 'NR==1 {print $4}')"
  echo "mitmproxy=$(mitmdump --version 2>/dev/null | awk '/Mitmproxy/ {print $2}')"
  echo "openssl=$(openssl version | awk '{print $2}')"
  echo "repeats=$REPEATS duration_s=$DUR latency_rate=$LAT_RATE idle_tunnels=$IDLE"
} >"$OUT/conditions.txt"
python3 "$SRC/bench/report.py" "$OUT"
log "results in $OUT"
