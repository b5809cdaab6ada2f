#!/bin/sh
# The one source change NetEq's Windows build needs (safe to repeat). $1: the tg_owt src folder.
# MinGW's GCC has no SEH __try/__except, used only around the legacy debugger exception that
# names a thread; the build keeps SetThreadDescription and skips that block.
set -eu
f="$1/rtc_base/platform_thread_types.cc"
grep -q 'TARVIO_MINGW_PATCH' "$f" || sed -i \
  -e 's|^#pragma warning(push)$|#if defined(_MSC_VER) // TARVIO_MINGW_PATCH\n#pragma warning(push)|' \
  -e 's|^#pragma warning(pop)$|#pragma warning(pop)\n#endif // TARVIO_MINGW_PATCH|' "$f"
grep -q 'TARVIO_MINGW_PATCH' "$f"
