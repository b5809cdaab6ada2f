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
  With no backend kept in state.json, the bridge starts on the "pulse" backend when a
  sound server of your session answers at start-up (PulseAudio, or PipeWire's pulse
  server), else on its virtual device world (virtual speakers, headphones, microphone and
  a loopback); --virtual-devices starts it on the virtual world whatever state.json keeps. The page
  switches with {"cmd": "select_backend", "backend": "pulse"} on /control.ws, or with the
  backend list of the bridge console (scripts/console.sh); the choice is kept in
  state.json. The bridge reaches the server your session uses (PULSE_SERVER, else
  $XDG_RUNTIME_DIR/pulse/native) and never starts one. list_audio_devices then shows its
  sinks and sources (monitors included, as "Monitor of ..."), with ids that stay the same
  across restarts.
USAGE
  exit 0
fi

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tarvio-bridge
exec build/default/tarvio-bridge --no-daemon "$@"
