#!/usr/bin/env bash
# How fast the node answers beside what would stall it, as the end-to-end
# tests that show it answers at all print it (real processes on loopback;
# the tests assert only on events): GET /api/chain/info while the block
# explorer holds 8 deposit checks, a wallet's payment while batches of
# eth_call burn the gas cap (its median less the median before), /health
# while peers and a seed attack the node's memory, and how soon a relay is
# on its primary's tip again after the primary paused or restarted. Prints
# each figure beside its aim.
# Usage: bench/responsiveness.sh [build-dir]   (default: build)   RUNS=n (default 1) repeats them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
RUNS="${RUNS:-1}"
tests=(
  "$BUILD/node/tests/e2e_bridge/e2e_bridge_tests ExplorerStall.*"
  "$BUILD/node/tests/e2e_eth/e2e_eth_tests EthClients.PaymentsAreAnsweredWhileCallsRun"
  "$BUILD/node/tests/e2e_p2p/e2e_p2p_tests HostilePeers.*NeitherSwell*:RelayAndPrimary.*"
)
for t in "${tests[@]}"; do
  program=${t%% *}
  [ -x "$program" ] || { echo "bench/responsiveness.sh: build $program first (ninja -C $BUILD $(basename "$program") zanvo-network-chain zanvo-network-chain-test)"; exit 1; }
done
echo "== $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq 1 "$RUNS"); do
  [ "$RUNS" -gt 1 ] && echo "-- run $run"
  for t in "${tests[@]}"; do
    "${t%% *}" --gtest_filter="${t#* }" 2>&1 | python3 -c '
import re, sys
figures = [
    (r"chain info beside 8 deposit checks held by the explorer: median ([0-9.]+) ms",
     "chain info, 8 deposit checks held by the explorer", "ms", 100),
    (r"payment median before ([0-9.]+) ms, during ([0-9.]+) ms, delay (-?[0-9.]+) ms",
     "payment delay beside burning eth_call batches", "ms", 100),
    (r"/health beside (.*): median ([0-9.]+) ms", "/health beside {}", "ms", 100),
    (r"relay on the (resumed|restarted) primary.s tip ([0-9.]+) s", "relay on the {} primary tip", "s", 5),
]
for line in sys.stdin:
    for pattern, name, unit, aim in figures:
        m = re.search(pattern, line)
        if not m:
            continue
        value = float(m.group(m.lastindex))
        label = name.format(m.group(1)) if "{}" in name else name
        extra = f" (before {m.group(1)} ms, during {m.group(2)} ms)" if m.lastindex == 3 else ""
        print(f"{label:58s} {value:8.2f} {unit:2s} aim < {aim} {unit}{extra}")
    if "FAILED  ]" in line or "Failure" in line:
        sys.stdout.write(line)
' || true
  done
done
