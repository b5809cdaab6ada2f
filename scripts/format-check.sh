#!/usr/bin/env bash
# Checks that every C and C++ source in the repository is formatted as .clang-format says
# (clang-format 14, Debian's `clang-format`). Lists the files that are not and exits 1.
#   scripts/format-check.sh          check only
#   scripts/format-check.sh --fix    reformat those files in place (clang-format -i)
# The files are the ones git tracks, so the check sees what a fresh clone holds.
# CLANG_FORMAT names another clang-format binary.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  -h | --help)
    sed -n '2,7s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  *)
    echo "format-check.sh: unknown option '$1' (use --fix or nothing)" >&2
    exit 2
    ;;
esac

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "format-check.sh: $clang_format not found (scripts/setup.sh installs it)" >&2
  exit 2
fi
version=$("$clang_format" --version)
if [[ ! $version =~ version\ 14\. ]]; then
  echo "format-check.sh: warning: .clang-format is tuned for clang-format 14; this is: $version" >&2
fi
# A broken .clang-format would make every file look unformatted; say so instead.
if ! "$clang_format" --style=file --dump-config >/dev/null; then
  echo "format-check.sh: clang-format cannot read .clang-format" >&2
  exit 2
fi

files=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] && files+=("$f")
done < <(git ls-files -z -- '*.cpp' '*.h' '*.cc' '*.hpp')
if [ ${#files[@]} -eq 0 ]; then
  echo "format-check.sh: git lists no C++ sources (not run in a git checkout?)" >&2
  exit 2
fi

# One clang-format run over all files (a process per file is 40 times slower); it names
# each file that would change in one diagnostic, `FILE:LINE:COL: error: code should be
# clang-formatted`.
report=$(printf '%s\0' "${files[@]}" |
  xargs -0 "$clang_format" --style=file --dry-run --Werror --ferror-limit=1 2>&1) && status=0 || status=$?
unformatted=()
while IFS= read -r f; do
  [ -n "$f" ] && unformatted+=("$f")
done < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)
if [ "$status" -ne 0 ] && [ ${#unformatted[@]} -eq 0 ]; then
  # Failed without naming a file to format: pass its own message on.
  echo "$report" >&2
  echo "format-check.sh: clang-format failed" >&2
  exit 2
fi

if [ ${#unformatted[@]} -eq 0 ]; then
  echo "format check: all ${#files[@]} C++ sources are formatted"
  exit 0
fi

if [ "$fix" -eq 1 ]; then
  "$clang_format" --style=file -i "${unformatted[@]}"
  printf '  %s\n' "${unformatted[@]}"
  echo "format check: reformatted the ${#unformatted[@]} files above"
  exit 0
fi

echo "format check: ${#unformatted[@]} of ${#files[@]} C++ sources need formatting:" >&2
printf '  %s\n' "${unformatted[@]}" >&2
echo "Run scripts/format-check.sh --fix to format them (clang-format -i)." >&2
exit 1
