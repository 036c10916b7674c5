#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need. Safe to run
# again: it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl libtomlplusplus-dev libpugixml-dev libtcmalloc-minimal4
  libgtest-dev libgmock-dev libbenchmark-dev
  curl ca-certificates python3 chromium libnss3-tools
)
if [[ -n "${WP_EXTRA_PACKAGES:-}" ]]; then
  read -r -a extra <<<"$WP_EXTRA_PACKAGES"
  PACKAGES+=("${extra[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq </dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
