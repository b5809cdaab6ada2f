#!/usr/bin/env bash
# Installs the Debian packages the bridge needs to build, run and test, when missing.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libboost1.81-dev nlohmann-json3-dev libopus-dev libspeexdsp-dev
          libtgowt-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev python3 python3-websockets python3-pytest
          clang libclang-rt-14-dev clang-format
          pulseaudio pulseaudio-utils libpulse-dev)
"$(dirname "$0")/apt-install.sh" "${packages[@]}"
