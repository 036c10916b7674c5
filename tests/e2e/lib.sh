# Shared by the end-to-end scripts: pass/fail bookkeeping, free loopback ports, and a
# clean-up that stops what the script started (pids+=...) and keeps its scratch
# directory only when something failed. The sourcing script sets WORK and TAG first.
fails=0
passes=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  if ((fails)); then echo "$TAG: logs kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ok() { echo "PASS: $1"; passes=$((passes + 1)); }
bad() { echo "FAIL: $1"; fails=$((fails + 1)); }
check() { # name, condition command...
  local name=$1; shift
  if "$@"; then ok "$name"; else bad "$name"; fi
}
