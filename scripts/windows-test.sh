#!/usr/bin/env bash
# Runs the cross-built unit tests (build/windows/test_*.exe, made by scripts/build-windows.sh)
# under Wine, then starts tarvio-bridge.exe under Wine against a private PulseAudio with a null
# sink and asks it for its version over a real WebSocket. A fresh Wine prefix in a private
# temporary folder; everything started here is stopped when the script ends, however it ends.
#   scripts/windows-test.sh [BUILD_DIR]     (default build/windows)
# Environment: TARVIO_WIN_TEST_TIMEOUT, seconds per test program (default 300).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${1:-$ROOT/build/windows}
PER_TEST_TIMEOUT=${TARVIO_WIN_TEST_TIMEOUT:-300}

"$ROOT/scripts/apt-install.sh" wine64 wine pulseaudio pulseaudio-utils python3 python3-websockets

shopt -s nullglob
tests=("$BUILD_DIR"/test_*.exe)
if [ ${#tests[@]} -eq 0 ]; then
  echo "windows-test: no test programs in $BUILD_DIR; run scripts/build-windows.sh first" >&2
  exit 1
fi

log() { printf '[windows-test] %s\n' "$*"; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarvio-wine.XXXXXX")
export WINEPREFIX=$WORK/prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers, no desktop menu entries; no display is needed.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

BRIDGE_PID=""
PULSE_PID=""
cleanup() {
  [ -n "$BRIDGE_PID" ] && kill "$BRIDGE_PID" 2>/dev/null
  # Ends this prefix's wineserver and every Wine process in it, nothing else.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if [ -n "$PULSE_PID" ]; then
    kill "$PULSE_PID" 2>/dev/null && wait "$PULSE_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start=$(date +%s)
wineboot -i >"$WORK/wineboot.log" 2>&1 || { cat "$WORK/wineboot.log" >&2; exit 1; }
wine winecfg /v win10 >>"$WORK/wineboot.log" 2>&1
log "fresh Wine prefix (Windows 10) in $(( $(date +%s) - start )) s"

failed=()
for exe in "${tests[@]}"; do
  name=$(basename "$exe" .exe)
  log "$name"
  t0=$(date +%s)
  rc=0
  timeout --kill-after=10 "$PER_TEST_TIMEOUT" wine "$exe" --gtest_brief=1 --gtest_color=no </dev/null || rc=$?
  log "$name: exit $rc in $(( $(date +%s) - t0 )) s"
  [ $rc -eq 0 ] || failed+=("$name (exit $rc)")
done

log "${#tests[@]} test programs in $(( $(date +%s) - start )) s"

# The program itself: start-up, a get_version answer, the Ctrl+C shutdown.
exe=$BUILD_DIR/tarvio-bridge.exe
if [ ! -f "$exe" ]; then
  failed+=("tarvio-bridge.exe (not built)")
else
  t0=$(date +%s)
  pulse_dir=$WORK/pulse
  mkdir -p -m 700 "$pulse_dir" "$WORK/home"
  XDG_RUNTIME_DIR=$pulse_dir HOME=$WORK/home pulseaudio -n -F "$ROOT/scripts/windows/null.pa" --daemonize=no \
    --exit-idle-time=-1 --use-pid-file=false >"$WORK/pulseaudio.log" 2>&1 &
  PULSE_PID=$!
  export PULSE_SERVER=unix:$pulse_dir/pulse/native
  for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  pactl info >/dev/null 2>&1 || { cat "$WORK/pulseaudio.log" >&2; log "PulseAudio did not start"; exit 1; }

  version=$(sed -n 's/^project(TarvioBridge VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  wine "$exe" --no-daemon --port "$port" >"$WORK/bridge.log" 2>&1 </dev/null &
  BRIDGE_PID=$!
  ok=1
  for _ in $(seq 300); do
    grep -q "running -- ws://127.0.0.1:$port" "$WORK/bridge.log" && break
    kill -0 "$BRIDGE_PID" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "running -- ws://127.0.0.1:$port" "$WORK/bridge.log"; then
    log "tarvio-bridge.exe did not start"
    ok=0
  elif ! /usr/bin/python3 "$ROOT/scripts/windows/get_version.py" "$port" "$version"; then
    log "get_version was not answered with $version"
    ok=0
  fi
  # Ctrl+C: Wine turns SIGINT into the console's control event.
  kill -INT "$BRIDGE_PID" 2>/dev/null || true
  rc=0
  for _ in $(seq 150); do
    kill -0 "$BRIDGE_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$BRIDGE_PID" 2>/dev/null; then
    log "tarvio-bridge.exe did not stop on Ctrl+C"
    ok=0
  else
    wait "$BRIDGE_PID" || rc=$?
    BRIDGE_PID=""
    [ $rc -eq 0 ] || { log "tarvio-bridge.exe exit code $rc"; ok=0; }
    grep -q "Shutdown complete." "$WORK/bridge.log" || { log "no \"Shutdown complete.\""; ok=0; }
  fi
  sed 's/^/  bridge| /' "$WORK/bridge.log"
  log "tarvio-bridge.exe under Wine: $([ $ok -eq 1 ] && echo ok || echo FAILED) in $(( $(date +%s) - t0 )) s"
  [ $ok -eq 1 ] || failed+=("tarvio-bridge.exe end-to-end")
fi

log "done in $(( $(date +%s) - start )) s"
if [ ${#failed[@]} -gt 0 ]; then
  log "FAILED: ${failed[*]}"
  exit 1
fi
log "all passed"
