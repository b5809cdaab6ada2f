#!/usr/bin/env bash
# Runs the load test (bench/load_test.py) against an already built bridge; builds nothing.
# Usage: scripts/load-test.sh [BINARY] [--seconds S] [--clients N] [--cycles N] [--concurrency N]
# BINARY defaults to build/default/tarvio-bridge. Exits non-zero when a pass criterion fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/default/tarvio-bridge"
if [[ $# -gt 0 && "$1" != -* ]]; then
  bin="$1"
  shift
fi
if [[ ! -x "$bin" ]]; then
  echo "load-test: no executable bridge at $bin (build it first, e.g. cmake --build --preset default)" >&2
  exit 2
fi
exec /usr/bin/python3 "$root/bench/load_test.py" --bin "$bin" "$@"
