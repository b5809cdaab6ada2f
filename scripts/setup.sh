#!/usr/bin/env bash
# Installs the Debian packages the bridge needs to build, run and test, when missing.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libboost1.81-dev nlohmann-json3-dev libopus-dev libspeexdsp-dev
          libtgowt-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev python3 python3-websockets python3-pytest
          clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
