#!/usr/bin/env bash
# Checks the interface ids hand-declared in platform/win32/audiograph/WinRtAbi.h against widl
# 8.0 (Debian wine64-tools): widl compiles scripts/windows/winrt-ids.idl and Wine's IDL for
# Windows.Foundation, Windows.Devices.Enumeration and Windows.Media.Devices (Debian
# libwine-dev), the ids it declares (those of the generic instantiations computed from their
# type signatures) become constants, and check-winrt-ids.cpp asserts at compile time that each
# equals the header's. Also fails when an id in the header has no check.
#   scripts/windows/check-winrt-ids.sh [--if-available]
# With --if-available, a machine without widl 8 or Wine's IDL skips the check (exit 0).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
HERE=$ROOT/scripts/windows
WIDL=${WIDL:-/usr/lib/wine/widl}
WINE_IDL=${WINE_IDL:-/usr/include/wine/wine/windows}
CXX=${CXX_MINGW:-x86_64-w64-mingw32-g++-posix}

if [ ! -x "$WIDL" ] || [ ! -f "$WINE_IDL/windows.foundation.idl" ]; then
  if [ "${1:-}" = "--if-available" ]; then
    echo "check-winrt-ids: skipped (needs $WIDL from wine64-tools and $WINE_IDL from libwine-dev)"
    exit 0
  fi
  echo "check-winrt-ids: needs $WIDL (wine64-tools) and $WINE_IDL (libwine-dev)" >&2
  exit 1
fi
"$WIDL" -V | grep -q "version 8\." || { echo "check-winrt-ids: $WIDL is not widl 8" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/winrt-ids.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

"$WIDL" -I"$WINE_IDL" -h -o "$WORK/ours.h" "$HERE/winrt-ids.idl"
for idl in windows.foundation windows.devices.enumeration windows.media.devices; do
  "$WIDL" -I"$WINE_IDL" -h -o "$WORK/$idl.h" "$WINE_IDL/$idl.idl"
done

# __CRT_UUID_DECL(name, 0xd1, 0xd2, 0xd3, 0xb0,0xb1, 0xb2,...,0xb7) -> a GUID constant per name
# (leading underscores dropped); the first declaration of a name wins.
{
  echo "#pragma once"
  echo "namespace widl_ids {"
  cat "$WORK"/*.h | sed -n 's/^__CRT_UUID_DECL(\([A-Za-z0-9_]*\), *\(0x[0-9a-f]*\), *\(0x[0-9a-f]*\), *\(0x[0-9a-f]*\), *\(.*\))$/\1 \2 \3 \4 \5/p' |
    awk '!seen[$1]++ { name=$1; sub(/^_+/, "", name); $1=""; $2=$2","; $3=$3","; $4=$4",";
                       printf "inline constexpr GUID %s{%s {%s}};\n", name, $2 $3 $4, substr($0, index($0,$5)) }'
  echo "}  // namespace widl_ids"
} > "$WORK/widl_ids.h"

# Every id the header declares must be checked.
declared=$(awk '/^struct [A-Za-z0-9_]+/ { name=$2 } /static constexpr GUID kIid/ { print name }' \
  "$ROOT/platform/win32/audiograph/WinRtAbi.h" | sort)
# (a check may be wrapped after "CHECK_ID(", so the file is read as one line)
checked=$(tr '\n' ' ' <"$HERE/check-winrt-ids.cpp" | grep -o 'CHECK_ID( *[A-Za-z0-9_]*' | sed 's/^CHECK_ID( *//' | sort -u)
unchecked=$(comm -23 <(echo "$declared") <(echo "$checked"))
if [ -n "$unchecked" ]; then
  echo "check-winrt-ids: ids without a check in check-winrt-ids.cpp: $unchecked" >&2
  exit 1
fi

"$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
  -D_WIN32_WINNT=0x0A00 -I"$ROOT" -I"$WORK" "$HERE/check-winrt-ids.cpp"
echo "check-winrt-ids: $(echo "$checked" | wc -l) interface ids equal widl's"
