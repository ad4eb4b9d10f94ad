#!/usr/bin/env bash
# Long fuzz runs: every target (or those named) for MINUTES minutes with
# WORKERS workers each, new inputs kept in a scratch corpus outside the tree.
# Prints each target's last status line (runs, coverage) and any finding.
# Usage: node/fuzz/run.sh [target ...]   (MINUTES=10 WORKERS=3 BUILD=build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/../.."
MINUTES="${MINUTES:-10}"
WORKERS="${WORKERS:-3}"
BUILD="${BUILD:-build-fuzz}"
OUT="${OUT:-$(mktemp -d /tmp/zanvo-fuzz-XXXXXX)}"
names=("$@")
[ ${#names[@]} -gt 0 ] || mapfile -t names < <(ls node/fuzz/corpus)
for name in "${names[@]}"; do
  [ -x "$BUILD/node/fuzz/fuzz_$name" ] || { echo "build $BUILD/node/fuzz/fuzz_$name first (README, Fuzzing)"; exit 1; }
  mkdir -p "$OUT/$name"
done
for name in "${names[@]}"; do
  ( cd "$OUT/$name" &&
    "$OLDPWD/$BUILD/node/fuzz/fuzz_$name" -max_total_time=$((MINUTES * 60)) -jobs="$WORKERS" -workers="$WORKERS" \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$OUT/$name/" "$OUT/$name" \
      "$OLDPWD/node/fuzz/corpus/$name" >"$OUT/$name.log" 2>&1 || true ) &
done
wait
for name in "${names[@]}"; do
  runs=0
  for f in "$OUT/$name"/fuzz-*.log; do
    n=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$f" | grep -o '[0-9]*$' || true)
    runs=$((runs + ${n:-0}))
  done
  cov=$(grep -aho 'cov: [0-9]*' "$OUT/$name"/fuzz-*.log 2>/dev/null | sort -t' ' -k2 -n | tail -1)
  found=$(ls "$OUT/$name" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' || true)
  echo "fuzz_$name: $runs runs, $cov${found:+, findings: $found}"
done
echo "scratch corpora and logs: $OUT"
