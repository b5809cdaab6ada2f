#!/usr/bin/env bash
# Runs the browser tests of web/ (the tarvio-bridge.js client module and the bridge console) in
# Debian's headless Chromium, driven by puppeteer-core, against a built bridge binary.
# Installs what they need when missing: chromium, and a PulseAudio server for the latency
# comparison, with apt-get (sudo when not root); puppeteer-core with npm ci. Nothing downloads a
# browser: puppeteer-core is pointed at /usr/bin/chromium.
# Usage: scripts/browser-test.sh [tarvio-bridge binary]   (default build/default/tarvio-bridge)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath -m "${1:-build/default/tarvio-bridge}")
[ -x "$bin" ] || { echo "browser-test: no bridge binary at $bin" >&2; exit 1; }

packages=(chromium pulseaudio pulseaudio-utils)
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
scripts/apt-install.sh "${packages[@]}"

cd web
export PUPPETEER_SKIP_DOWNLOAD=1 PUPPETEER_SKIP_CHROME_DOWNLOAD=1 PUPPETEER_SKIP_CHROME_HEADLESS_SHELL_DOWNLOAD=1
npm ci --no-audit --no-fund --prefer-offline
export TARVIO_BRIDGE_BIN="$bin" CHROMIUM_BIN=/usr/bin/chromium
concurrency=()
[ "$(node -p 'process.versions.node.split(".")[0]')" -ge 20 ] && concurrency=(--test-concurrency=1)
# One file at a time: each drives real-time audio, and the machine has two cores.
exec node --test "${concurrency[@]}" test/*.test.js
