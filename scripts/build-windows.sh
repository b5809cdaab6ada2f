#!/usr/bin/env bash
# Cross-builds the Windows program (tarvio-bridge.exe), its installer (NSIS) and the
# platform-neutral unit tests as .exe files with mingw-w64. opus, speexdsp, NetEq and
# GoogleTest are cross-built once from Debian's own sources into a cache outside the clone,
# one folder per package version, so a second run goes straight to the project build.
#   scripts/build-windows.sh [--deps-only]
# Environment: TARVIO_WIN_CACHE (default ~/.cache/tarvio-win), JOBS (default 2).
# Signing (optional): with TARVIO_SIGN_PFX set to a PKCS#12 file (.pfx/.p12) holding a
# code-signing certificate and its key, the program, the uninstaller and the installer are
# signed with osslsigncode (Authenticode, SHA-256); TARVIO_SIGN_PASSWORD is the file's
# password, TARVIO_SIGN_TIMESTAMP_URL an RFC 3161 time-stamp server (both optional). Without
# a certificate nothing is signed, and the build says so.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${TARVIO_WIN_CACHE:-$HOME/.cache/tarvio-win}
JOBS=${JOBS:-2}
BUILD_DIR=$ROOT/build/windows
deps_only=0
[ "${1:-}" = "--deps-only" ] && deps_only=1

# Debian 12 source versions the Windows libraries are built from (the same as the Linux
# build's -dev packages). NetEq is Debian's libtgowt subset, with its abseil and opus.
OPUS_VERSION=1.3.1-3
SPEEXDSP_VERSION=1.2.1-1
TGOWT_VERSION=0~git20230105.5098730+dfsg-2
ABSEIL_VERSION=20220623.1-1+deb12u2

"$ROOT/scripts/apt-install.sh" g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools \
  binutils-mingw-w64-x86-64 wine64 wine pulseaudio pulseaudio-utils dpkg-dev make cmake ninja-build \
  libboost1.81-dev nlohmann-json3-dev googletest ccache nsis wine64-tools libwine-dev

TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
# The compiler is part of every key: a different mingw-w64 means a different C++ ABI.
MINGW_VERSION=$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix)
GTEST_VERSION=$(dpkg-query -W -f='${Version}' googletest)
# NetEq's key also covers the project's own build files for it.
NETEQ_KIT=$ROOT/scripts/windows/neteq
NETEQ_KIT_HASH=$(cat "$NETEQ_KIT"/* | sha256sum | cut -c1-10)

OPUS_PREFIX=$CACHE/opus-$OPUS_VERSION-mingw$MINGW_VERSION
SPEEXDSP_PREFIX=$CACHE/speexdsp-$SPEEXDSP_VERSION-mingw$MINGW_VERSION
NETEQ_PREFIX=$CACHE/neteq-$TGOWT_VERSION-abseil$ABSEIL_VERSION-opus$OPUS_VERSION-mingw$MINGW_VERSION-$NETEQ_KIT_HASH
GTEST_PREFIX=$CACHE/googletest-$GTEST_VERSION-mingw$MINGW_VERSION
mkdir -p "$CACHE"

log() { printf '[build-windows] %s\n' "$*"; }

# apt-get with a private deb-src list made from this machine's own sources, its own lists and
# cache folders: the machine's apt set-up is never touched.
APT_DIR=$CACHE/apt
apt_private() {
  apt-get -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$APT_DIR/parts" \
    -o Dir::State::Lists="$APT_DIR/lists" -o Dir::Cache="$APT_DIR/cache" \
    -o APT::Sandbox::User=root "$@"
}
apt_updated=0
apt_private_update() {
  [ $apt_updated -eq 1 ] && return
  rm -rf "$APT_DIR/parts"
  mkdir -p "$APT_DIR/parts" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*$/Types: deb-src/' "$f" > "$APT_DIR/parts/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$APT_DIR/parts/legacy.list"
  fi
  apt_private update -q >/dev/null
  apt_updated=1
}

# fetch_source PACKAGE VERSION: unpacks Debian's source package once; prints its folder.
fetch_source() {
  local name=$1 version=$2 dest=$CACHE/src/$1-$2
  if [ ! -d "$dest" ]; then
    apt_private_update
    local tmp
    tmp=$(mktemp -d "$CACHE/src-tmp.XXXXXX")
    (cd "$tmp" && apt_private source -q "$name=$version" >/dev/null 2>"$tmp/apt-source.log") ||
      { cat "$tmp/apt-source.log" >&2; exit 1; }
    local unpacked
    unpacked=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)
    mkdir -p "$CACHE/src"
    mv "$unpacked" "$dest"
    rm -rf "$tmp"
  fi
  echo "$dest"
}

# autotools_build SRC PREFIX [configure options...]: static cross-build, installed into PREFIX
# only when it succeeded (a half-built prefix would look like a cache hit next time).
autotools_build() {
  local src=$1 prefix=$2
  shift 2
  local work
  work=$(mktemp -d "$CACHE/build-tmp.XXXXXX")
  (cd "$work" && "$src/configure" --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
      CFLAGS="-O2 -msse2" --disable-shared --enable-static --prefix="$prefix" "$@" >configure.log 2>&1 &&
    make -j"$JOBS" >make.log 2>&1 && rm -rf "$prefix.tmp" && make install DESTDIR="$prefix.tmp" >/dev/null) ||
    { tail -n 30 "$work"/*.log >&2; exit 1; }
  # DESTDIR keeps the configured prefix inside: move that tree into place.
  mv "$prefix.tmp$prefix" "$prefix"
  rm -rf "$prefix.tmp" "$work"
}

deps_start=$(date +%s)
if [ ! -f "$OPUS_PREFIX/lib/libopus.a" ]; then
  log "building opus $OPUS_VERSION"
  src=$(fetch_source opus "$OPUS_VERSION")
  autotools_build "$src" "$OPUS_PREFIX" --disable-doc --disable-extra-programs
else
  log "opus $OPUS_VERSION: cached"
fi

if [ ! -f "$SPEEXDSP_PREFIX/lib/libspeexdsp.a" ]; then
  log "building speexdsp $SPEEXDSP_VERSION"
  src=$(fetch_source speexdsp "$SPEEXDSP_VERSION")
  autotools_build "$src" "$SPEEXDSP_PREFIX" --disable-examples
else
  log "speexdsp $SPEEXDSP_VERSION: cached"
fi

if [ ! -f "$NETEQ_PREFIX/lib/libneteq_win.a" ]; then
  log "building the NetEq subset of libtgowt $TGOWT_VERSION"
  tgowt=$(fetch_source libtgowt "$TGOWT_VERSION")
  abseil=$(fetch_source abseil "$ABSEIL_VERSION")
  sh "$NETEQ_KIT/patch.sh" "$tgowt/src"
  work=$(mktemp -d "$CACHE/build-tmp.XXXXXX")
  make -s -f "$NETEQ_KIT/Makefile" -j"$JOBS" KIT="$NETEQ_KIT" S="$tgowt/src" ABSL="$abseil" \
    OPUS="$OPUS_PREFIX" B="$work" >"$work/make.log" 2>&1 || { tail -n 30 "$work/make.log" >&2; exit 1; }
  # Only the headers are kept with the library; the source trees stay in the cache's src/.
  rm -rf "$NETEQ_PREFIX.tmp"
  mkdir -p "$NETEQ_PREFIX.tmp/lib" "$NETEQ_PREFIX.tmp/include/tg_owt" "$NETEQ_PREFIX.tmp/include/abseil"
  cp "$work/libneteq_win.a" "$NETEQ_PREFIX.tmp/lib/"
  (cd "$tgowt/src" && find . -name '*.h' -print0 | tar -c --null -T - -f -) |
    tar -x -f - -C "$NETEQ_PREFIX.tmp/include/tg_owt"
  (cd "$abseil" && find absl \( -name '*.h' -o -name '*.inc' \) -print0 | tar -c --null -T - -f -) |
    tar -x -f - -C "$NETEQ_PREFIX.tmp/include/abseil"
  mv "$NETEQ_PREFIX.tmp" "$NETEQ_PREFIX"
  rm -rf "$work"
else
  log "NetEq (libtgowt $TGOWT_VERSION): cached"
fi

if [ ! -f "$GTEST_PREFIX/lib/libgtest.a" ]; then
  log "building GoogleTest $GTEST_VERSION"
  work=$(mktemp -d "$CACHE/build-tmp.XXXXXX")
  rm -rf "$GTEST_PREFIX.tmp"
  (cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$GTEST_PREFIX.tmp" >"$work/configure.log" 2>&1 &&
    cmake --build "$work" -j "$JOBS" >"$work/build.log" 2>&1 && cmake --install "$work" >/dev/null) ||
    { tail -n 30 "$work"/*.log >&2; exit 1; }
  mv "$GTEST_PREFIX.tmp" "$GTEST_PREFIX"
  rm -rf "$work"
else
  log "GoogleTest $GTEST_VERSION: cached"
fi
log "dependencies ready in $(( $(date +%s) - deps_start )) s"
[ $deps_only -eq 1 ] && exit 0

project_start=$(date +%s)
# Compiler results are cached too (ccache, beside the libraries): a fresh clone in another
# folder hits the same entries because paths are taken relative to the clone.
export CCACHE_DIR=$CACHE/ccache CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-2G}
cmake --preset windows -DTARVIO_WIN_PREFIXES="$OPUS_PREFIX;$SPEEXDSP_PREFIX;$NETEQ_PREFIX;$GTEST_PREFIX" \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build --preset windows -j "$JOBS"
log "project built in $(( $(date +%s) - project_start )) s: $BUILD_DIR"

# The hand-declared WinRT interface ids of the AudioGraph adapter against widl's.
"$ROOT/scripts/windows/check-winrt-ids.sh" --if-available

# The installer (per-user, silent with /S): packaging/windows/tarvio-bridge.nsi.
VERSION=$(sed -n 's/^project(TarvioBridge VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
INSTALLER=$BUILD_DIR/tarvio-bridge-$VERSION-win64.exe
sign_args=()
if [ -n "${TARVIO_SIGN_PFX:-}" ]; then
  "$ROOT/scripts/apt-install.sh" osslsigncode
  "$ROOT/scripts/windows/sign.sh" "$BUILD_DIR/tarvio-bridge.exe"
  # makensis signs the uninstaller it writes into the installer with the same script.
  sign_args=(-DSIGN_SCRIPT="$ROOT/scripts/windows/sign.sh")
fi
makensis -V2 -WX -DVERSION="$VERSION" -DEXE="$BUILD_DIR/tarvio-bridge.exe" -DREADME="$ROOT/README.md" \
  -DICON="$BUILD_DIR/icons/program.ico" "${sign_args[@]}" -DOUTFILE="$INSTALLER" "$ROOT/packaging/windows/tarvio-bridge.nsi"
if [ -n "${TARVIO_SIGN_PFX:-}" ]; then
  "$ROOT/scripts/windows/sign.sh" "$INSTALLER"
  log "signed with $TARVIO_SIGN_PFX: tarvio-bridge.exe, the uninstaller and the installer"
else
  log "NOT SIGNED: no certificate given (set TARVIO_SIGN_PFX, and TARVIO_SIGN_PASSWORD and"
  log "TARVIO_SIGN_TIMESTAMP_URL as needed, to sign the program and the installer)"
fi
log "installer: $INSTALLER"
