#!/usr/bin/env bash
# The node's other clients beside clients that read a block of tens of
# thousands of logs: one client's eth_blockNumber and another's wallet
# transfers, each one request at a time and timed (median, 99th percentile,
# longest), alone and then beside each count of READERS connections that read
# the block's LOGS logs with eth_getLogs as fast as they are answered. Then
# the same after a restart, when only the store holds the block's receipts.
# READERS: the counts of readers (default 8 32 128); DURATION: seconds a run.
# Runs the node program's test build, block production off.
# Usage: bench/logs.sh [build-dir]   (default: build)
#   NODE=<binary>: run that node instead of the build's (figures before a change).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
LOGS="${LOGS:-60000}"
READERS="${READERS:-8 32 128}"
DURATION="${DURATION:-10}"

node="${NODE:-$BUILD/node/src/main/zanvo-network-chain-test}"
tool="$BUILD/bench/logs/logs_bench"
. bench/node_start.sh
bench_node_start bench/logs.sh "$BUILD" "$node" "$tool" 1
block=$("$tool" block "$port" "$LOGS")
echo "== block $block holds $LOGS logs; $DURATION s a run"
runs() { for readers in 0 $READERS; do "$tool" run "$port" "$block" "$readers" "$DURATION"; done; }
echo "=== receipts in memory"
runs

kill $pid
wait $pid 2>/dev/null || true
port=$(free_port)
DATA_DIR="$tmp/data" PORT="$port" P2P_PORT=0 HTTPS_PORT=0 DISABLE_UPNP=1 ZANVO_TEST_INITIAL_WAIT_MS=999999999 \
  "$node" >"$tmp/out" 2>"$tmp/err" &
pid=$!
wait_health "$port" || { echo "node did not answer after the restart"; tail "$tmp/err"; exit 1; }
echo "=== after a restart: receipts read from the store"
runs
