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
cmake --build --preset fuzz --target tarn_fuzzers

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
  log="build/fuzz/$name.log"
  rc=0
  "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
    "$@" "$scratch" "$seeds" >"$log" 2>&1 || rc=$?
  grep -E '^(stat::number_of_executed_units|Done [0-9]+ runs)' "$log" || true
  if [ "$rc" -ne 0 ]; then
    grep -E 'ERROR|SUMMARY|runtime error|Assertion|terminate' "$log" | head -20 || true
    echo "!! $name failed (exit $rc); input and log: $artifacts, $log"
    status=1
  fi
done
exit $status
