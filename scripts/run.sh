#!/usr/bin/env bash
# Sets up, builds and runs the bridge in console mode; further arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  cat <<'USAGE'
Usage: scripts/run.sh [program arguments, e.g. --port 6000]

Installs what is missing (scripts/setup.sh), builds tarvio-bridge and runs it in console
mode (--no-daemon) on ws://127.0.0.1:5999 unless --port says otherwise. Stop it with Ctrl+C.

Sound devices on Linux:
  The bridge starts on its virtual device world (virtual speakers, headphones, microphone
  and a loopback), as on every first start. To use the PC's real sound devices through
  PulseAudio (or PipeWire's pulse server), choose the "pulse" backend once from the
  page: {"cmd": "select_backend", "backend": "pulse"} on /control.ws, or "PulseAudio"
  in the backend list of the bridge console (scripts/console.sh).
  The choice is kept in state.json, so later starts use the real devices. The bridge
  reaches the server your session uses (PULSE_SERVER, else $XDG_RUNTIME_DIR/pulse/native)
  and never starts one. list_audio_devices then shows its sinks and sources (monitors
  included, as "Monitor of ..."), with ids that stay the same across restarts.
USAGE
  exit 0
fi

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tarvio-bridge
exec build/default/tarvio-bridge --no-daemon "$@"
