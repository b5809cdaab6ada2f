#!/usr/bin/env bash
# Serves web/ (the bridge console and the client module) on http://localhost:<port> and prints
# the URL to open. localhost over plain HTTP is an origin the bridge accepts.
# Usage: scripts/console.sh [port] [bridge port]   (defaults 8199 and 5999)
set -euo pipefail
cd "$(dirname "$0")/../web"
port=${1:-8199}
bridge_port=${2:-5999}
query=""
[ "$bridge_port" = 5999 ] || query="?port=$bridge_port"
echo "Bridge console: http://localhost:$port/console.html$query"
echo "(serving $(pwd); stop with Ctrl+C)"
exec python3 -m http.server "$port" --bind 127.0.0.1
