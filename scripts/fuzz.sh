#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset: clang, ASan + UBSan) and fuzzes each
# one in turn, starting from its seed corpus in fuzz/corpus/<name>/.
#
#   scripts/fuzz.sh N        fuzz every target for N seconds (wall clock) each
#   scripts/fuzz.sh --short  a fixed, small number of runs per target (the test command's stage)
#
# New inputs go to a scratch copy of the corpus that is deleted at the end, so the
# committed seeds never change. For every target it prints the runs reached and whether
# a crash was found; a crashing input is kept in build/fuzz/artifacts/ and the target's
# full output in build/fuzz/logs/<name>.log. Exits non-zero when any target crashed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/fuzz.sh SECONDS_PER_TARGET | --short" >&2
  exit 2
}
[ $# -eq 1 ] || usage
if [ "$1" = "--short" ]; then
  mode=short
elif [[ "$1" =~ ^[1-9][0-9]*$ ]]; then
  mode=timed
  seconds=$1
else
  usage
fi

# name, largest input, runs in --short mode (a few seconds each on two cores).
targets=(
  "state_load        4096  5000"
  "opus_header       2048  1000"
  "handshake         9000 20000"
  "control_message   2048  3000"
  "sidetone_message   512  3000"
)

scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

bin=build/fuzz/fuzz
artifacts=build/fuzz/artifacts
logs=build/fuzz/logs
mkdir -p "$artifacts" "$logs"
# In memory when the machine has /dev/shm: the state targets write a file per input.
scratch=$(mktemp -d -p /dev/shm tarvio-fuzz.XXXXXX 2>/dev/null || mktemp -d -t tarvio-fuzz.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# The targets' own temporary folders (state.json) go there too.
export TMPDIR=$scratch
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=0
for row in "${targets[@]}"; do
  read -r name max_len short_runs <<<"$row"
  corpus=$scratch/$name
  mkdir -p "$corpus"
  if [ "$mode" = short ]; then
    limit=(-runs="$short_runs")
  else
    limit=(-max_total_time="$seconds")
  fi
  log=$logs/$name.log
  # stdout closed: the program's own log lines would drown libFuzzer's report.
  status=0
  "$bin/fuzz_$name" "${limit[@]}" -max_len="$max_len" -timeout=60 -close_fd_mask=1 -print_final_stats=1 \
    -print_funcs=0 -artifact_prefix="$artifacts/$name-" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  crash=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    printf '%-18s runs %-9s no crash\n' "$name" "${runs:-?}"
  else
    failed=1
    printf '%-18s runs %-9s CRASH (exit %s) input: %s\n' "$name" "${runs:-?}" "$status" "${crash:-none written}"
    grep -m 12 -E 'ERROR|SUMMARY|invariant broken|runtime error|Assertion|#[0-9] ' "$log" | sed 's/^/    /' || true
    echo "    full output: $log"
  fi
done
exit "$failed"
