#!/usr/bin/env bash
# Sets up, checks the formatting of the C++ sources, builds and runs every test: the normal
# build (unit and end-to-end tests, the browser tests, the Debian package's checks), the unit
# tests under AddressSanitizer+UBSan, the threaded tests under ThreadSanitizer, a short run of
# every libFuzzer target over its seed corpus, and the Windows program: cross-built with
# mingw-w64, its unit tests and the program itself run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

echo "== format check"
scripts/format-check.sh

echo "== normal build"
cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default

echo "== browser tests"
scripts/browser-test.sh build/default/tarvio-bridge

echo "== Debian package"
scripts/deb-test.sh build/default/tarvio-bridge

echo "== AddressSanitizer + UBSan"
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan

echo "== ThreadSanitizer"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan

echo "== fuzz targets (short runs)"
scripts/fuzz.sh --short

echo "== Windows program (mingw-w64 cross-build, run under Wine)"
scripts/build-windows.sh
scripts/windows-test.sh

echo "== all test runs passed"
