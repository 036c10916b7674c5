#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 and runs each for a bounded time.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Targets are the names in fuzz/CMakeLists.txt (records, control_frame, ...); none
# given means all. Each run starts from a scratch copy of fuzz/corpus/<target>, so the
# repository corpus stays small; findings land in $BUILD/findings/<target>/. Prints one
# line per target: name, executions, seconds, outcome. Exit status 1 when any target
# found something.
#
# Environment: WP_FUZZ_BUILD (build dir, default build-fuzz), WP_FUZZ_JOBS (default 2),
# WP_FUZZ_NICE (default 19), WP_FUZZ_ARGS (extra libFuzzer flags), WP_FUZZ_NOBUILD=1
# (run the binaries as they are).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_PER_TARGET=${1:-60}
shift || true
BUILD=${WP_FUZZ_BUILD:-$ROOT/build-fuzz}
JOBS=${WP_FUZZ_JOBS:-2}
NICE=${WP_FUZZ_NICE:-19}

ALL_TARGETS=$(sed -n 's/^wp_fuzz_target(\([a-z_]*\) .*/\1/p' "$ROOT/fuzz/CMakeLists.txt")
if (($# > 0)); then TARGETS="$*"; else TARGETS=$ALL_TARGETS; fi
for t in $TARGETS; do
  grep -qx "$t" <<<"$ALL_TARGETS" || { echo "fuzz: unknown target $t (known: $(echo $ALL_TARGETS))" >&2; exit 2; }
done

# clang 14 with its sanitizer and fuzzer runtimes (the rest of the build's packages
# come from scripts/setup.sh).
missing=()
for p in clang-14 libclang-rt-14-dev llvm-14; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "fuzz: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq </dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

if [[ ! -f "$BUILD/build.ninja" ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD" -G Ninja -DWP_FUZZ=ON -DWP_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
bins=()
for t in $TARGETS; do bins+=("fuzz_$t"); done
if [[ -z "${WP_FUZZ_NOBUILD:-}" ]]; then
  nice -n "$NICE" ninja -C "$BUILD" -j "$JOBS" "${bins[@]}" >"$BUILD/fuzz-build.log" 2>&1 || {
    tail -n 40 "$BUILD/fuzz-build.log" >&2
    exit 2
  }
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-14 || true)}

status=0
printf '%-16s %12s %8s  %s\n' target executions seconds outcome
for t in $TARGETS; do
  work="$BUILD/fuzz-work/$t"
  findings="$BUILD/findings/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$findings"
  [[ ! -d "$ROOT/fuzz/corpus/$t" ]] || cp -r "$ROOT/fuzz/corpus/$t/." "$work/corpus/"
  log="$work/fuzz.log"
  start=$(date +%s)
  set +e
  # shellcheck disable=SC2086
  nice -n "$NICE" "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" ${WP_FUZZ_ARGS:-} "$work/corpus" >"$log" 2>&1
  rc=$?
  set -e
  took=$(($(date +%s) - start))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [[ -n "$execs" ]] || execs=$( (grep -ao '^#[0-9]*' "$log" || true) | tail -n 1 | tr -d '#')
  artifact=$( (grep -ao "Test unit written to [^ ]*" "$log" || true) | tail -n 1 | sed 's/Test unit written to //')
  if ((rc == 0)); then
    outcome=ok
  else
    status=1
    if grep -aq "ERROR: libFuzzer: timeout" "$log"; then kind=timeout
    elif grep -aq "ERROR: LeakSanitizer" "$log"; then kind=leak
    elif grep -aq "out-of-memory" "$log"; then kind=out-of-memory
    elif grep -aq "fuzz invariant broken" "$log"; then kind="invariant: $(grep -ao 'fuzz invariant broken: .*' "$log" | head -n 1 | cut -c24- || true)"
    elif grep -aq "runtime error:" "$log"; then kind="undefined behaviour"
    else kind=crash
    fi
    outcome="FOUND $kind (${artifact:-no artifact}; log $log)"
  fi
  printf '%-16s %12s %8s  %s\n' "$t" "${execs:-0}" "$took" "$outcome"
done
exit $status
