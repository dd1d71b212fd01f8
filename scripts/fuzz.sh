#!/usr/bin/env bash
# Builds the libFuzzer targets with sanitizers and runs each for a bounded
# time from its seed corpus under fuzz/corpus/<target>.
#
#   scripts/fuzz.sh [seconds per target] [extra libFuzzer flags...]
#
# New inputs go to a scratch corpus under build/fuzz/, never into the seeds;
# a finding leaves its input in build/fuzz/artifacts/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-8}"
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
status=0
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds="fuzz/corpus/$name"
  scratch="build/fuzz/corpus/$name"
  mkdir -p "$seeds" "$scratch"
  echo "== $name (${seconds}s)"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
      "$@" "$scratch" "$seeds" 2>&1 | grep -E '^(stat::number_of_executed_units|Done|==[0-9]+==ERROR|SUMMARY|.*runtime error)'; then
    :
  fi
  if [ "${PIPESTATUS[0]}" -ne 0 ]; then
    echo "!! $name found a failing input (see $artifacts)"
    status=1
  fi
done
exit $status
