#!/usr/bin/env bash
# Builds the concurrency-heavy test binaries with ThreadSanitizer and runs them:
# tunnel relay and server reader, certificate cache, credential cache and timers,
# the control client's request table, the supervisor, the stream layer, the WebSocket
# transport.
# Usage: scripts/tsan.sh [gtest filter]   (build tree: build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWP_TSAN=ON >/dev/null
ninja -C build-tsan test_bump test_control test_net test_wire
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/sanitizers/tsan.supp"
status=0
for t in test_net test_wire test_bump test_control; do
  if ./build-tsan/$t --gtest_filter="${1:-*}" >"build-tsan/$t.log" 2>&1; then
    echo "$t: clean"
  else
    echo "$t: FAILED (build-tsan/$t.log)"
    status=1
  fi
done
exit $status
