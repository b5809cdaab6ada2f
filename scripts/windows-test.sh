#!/usr/bin/env bash
# Runs the cross-built unit tests (build/windows/test_*.exe, made by scripts/build-windows.sh)
# under Wine, then tarvio-bridge.exe under Wine against a private PulseAudio with a null sink,
# driven over real WebSockets by tests/windows (handshake, devices, a tone through the
# sink's monitor, refusals, Ctrl+C). A fresh Wine prefix in a private
# temporary folder; everything started here is stopped when the script ends, however it ends.
#   scripts/windows-test.sh [BUILD_DIR]     (default build/windows)
# Environment: TARVIO_WIN_TEST_TIMEOUT, seconds per test program (default 300).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${1:-$ROOT/build/windows}
PER_TEST_TIMEOUT=${TARVIO_WIN_TEST_TIMEOUT:-300}

"$ROOT/scripts/apt-install.sh" wine64 wine pulseaudio pulseaudio-utils python3 python3-websockets python3-pytest xvfb xauth \
  gcc-mingw-w64-x86-64-posix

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

PULSE_PID=""
cleanup() {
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

# The program itself end to end, then its installer.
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
  # Reads and presses the windows a user would see (message boxes, installer pages).
  x86_64-w64-mingw32-gcc-posix -O2 -Wall -Wextra -static -o "$WORK/window-probe.exe" \
    "$ROOT/scripts/windows/window-probe.c" -luser32
  # tests/windows starts the program (and the installer) under Wine in this prefix, against
  # this sound server, on a private virtual display (the tray needs one).
  ok=1
  TARVIO_WINE_EXE=$exe TARVIO_VERSION=$version TARVIO_WINE_INSTALLER=$BUILD_DIR/tarvio-bridge-$version-win64.exe \
    TARVIO_WINE_PROBE=$WORK/window-probe.exe TARVIO_WIN_ICON=$BUILD_DIR/icons/program.ico \
    timeout --kill-after=10 600 xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
      /usr/bin/python3 -m pytest -q -p no:cacheprovider "$ROOT/tests/windows" </dev/null || ok=0
  log "tarvio-bridge.exe under Wine: $([ $ok -eq 1 ] && echo ok || echo FAILED) in $(( $(date +%s) - t0 )) s"
  [ $ok -eq 1 ] || failed+=("tarvio-bridge.exe end-to-end")
fi

log "done in $(( $(date +%s) - start )) s"
if [ ${#failed[@]} -gt 0 ]; then
  log "FAILED: ${failed[*]}"
  exit 1
fi
log "all passed"
