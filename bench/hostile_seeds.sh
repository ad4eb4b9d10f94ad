#!/usr/bin/env bash
# Catch-up of 2,000 blocks from an honest node alone, then beside a seed that
# claims to be far ahead and answers made-up linked blocks, a 60 MiB block,
# endless JSON or nesting without end (the end-to-end test's nodes, real
# processes on loopback). Prints each time and its ratio to the time alone.
# Aim: within 2x.
# Usage: bench/hostile_seeds.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
tests="$BUILD/node/tests/e2e_sync/e2e_sync_tests"
[ -x "$tests" ] || { echo "bench/hostile_seeds.sh: build $tests first (ninja -C $BUILD e2e_sync_tests)"; exit 1; }
echo "== $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$tests" --gtest_filter='HostileSeeds.*' 2>&1 | python3 -c '
import re, sys
for line in sys.stdin:
    m = re.match(r"catch-up of (\d+) blocks beside (.*): ([0-9.]+) s \(alone ([0-9.]+) s\)", line)
    if m:
        beside, alone = float(m.group(3)), float(m.group(4))
        print(f"{m.group(2):32s} {beside:6.2f} s  alone {alone:5.2f} s  ratio {beside / alone:4.2f}x (aim <= 2)")
    elif "FAILED" in line or "Failure" in line:
        sys.stdout.write(line)
'
