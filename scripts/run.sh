#!/usr/bin/env bash
# Sets up, builds and runs the bridge in console mode; further arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tarvio-bridge
exec build/default/tarvio-bridge --no-daemon "$@"
