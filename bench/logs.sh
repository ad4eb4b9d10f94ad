#!/usr/bin/env bash
# The node's other clients beside clients that read history: one client's
# eth_blockNumber and another's wallet transfers, each one request at a time
# and timed (median, 99th percentile, longest), alone and then beside each
# count of READERS connections making one read as fast as it is answered.
# The reads: the logs of a block of LOGS logs (by number and by hash), the
# logs of SMALL blocks of one log each (all of them, and an address that
# matches none), and a payment carrying CALLDATA bytes (its receipt, the
# transaction, its block with full transactions). Each is run with the
# history in memory, after a restart (receipts and block lists only in the
# store), and after a restart that holds only WINDOW blocks (the blocks too
# have left memory; the read by block hash is left out there). Until then the
# node holds MEMORY_WINDOW blocks (default 500000).
# READERS: the counts of readers (default 8 32 128); DURATION: seconds a run;
# READS: the reads to run (default all: number hash range none receipt tx block).
# Runs the node program's test build, block production off.
# Usage: bench/logs.sh [build-dir]   (default: build)
#   NODE=<binary>: run that node instead of the build's (figures before a change).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
LOGS="${LOGS:-60000}"
SMALL="${SMALL:-3000}"
CALLDATA="${CALLDATA:-940032}"
WINDOW="${WINDOW:-64}"
READERS="${READERS:-8 32 128}"
DURATION="${DURATION:-10}"
READS="${READS:-number hash range none receipt tx block}"

node="${NODE:-$BUILD/node/src/main/zanvo-network-chain-test}"
tool="$BUILD/bench/logs/logs_bench"
. bench/node_start.sh
# The payments each run times seal thousands of blocks: a window wider than
# the node's 10,000 keeps the history read in memory until the last restart.
export ZANVO_TEST_BLOCK_WINDOW="${MEMORY_WINDOW:-500000}"
bench_node_start bench/logs.sh "$BUILD" "$node" "$tool" 1
read -r block contract < <("$tool" block "$port" "$LOGS")
read -r first last < <("$tool" small "$port" "$contract" "$SMALL")
read -r big big_block < <("$tool" big "$port" "$CALLDATA")
hash=$(curl -sf "http://127.0.0.1:$port/jsonrpc" -H 'Content-Type: application/json' \
  -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eth_getBlockByNumber\",\"params\":[\"$block\",false]}" |
  python3 -c 'import json,sys;print(json.load(sys.stdin)["result"]["hash"])')
echo "== block $block holds $LOGS logs; blocks $first to $last one log each; $big (block $big_block) carries $CALLDATA bytes; $DURATION s a run"

query() {
  case $1 in
    number) echo "eth_getLogs=[{\"fromBlock\":\"$block\",\"toBlock\":\"$block\"}]" ;;
    hash) echo "eth_getLogs=[{\"blockHash\":\"$hash\"}]" ;;
    range) echo "eth_getLogs=[{\"fromBlock\":\"$first\",\"toBlock\":\"$last\"}]" ;;
    none) echo "eth_getLogs=[{\"fromBlock\":\"$first\",\"toBlock\":\"$last\",\"address\":\"0x00000000000000000000000000000000000000aa\"}]" ;;
    receipt) echo "eth_getTransactionReceipt=[\"$big\"]" ;;
    tx) echo "eth_getTransactionByHash=[\"$big\"]" ;;
    block) echo "eth_getBlockByNumber=[\"$big_block\",true]" ;;
  esac
}
runs() {
  local skip=${1:-}
  for read in $READS; do
    [ "$read" = "$skip" ] && continue
    echo "--- $read: $(query "$read" | cut -c1-100)"
    for readers in 0 $READERS; do "$tool" run "$port" "$(query "$read")" "$readers" "$DURATION"; done
  done
}
restart() {
  kill $pid
  wait $pid 2>/dev/null || true
  port=$(free_port)
  DATA_DIR="$tmp/data" PORT="$port" P2P_PORT=0 HTTPS_PORT=0 DISABLE_UPNP=1 ZANVO_TEST_INITIAL_WAIT_MS=999999999 \
    "$node" >"$tmp/out" 2>"$tmp/err" &
  pid=$!
  wait_health "$port" || { echo "node did not answer after the restart"; tail "$tmp/err"; exit 1; }
}

echo "=== history in memory"
runs
restart
echo "=== after a restart: receipts and block lists read from the store"
runs
export ZANVO_TEST_BLOCK_WINDOW="$WINDOW"
restart
echo "=== after a restart holding $WINDOW blocks: blocks read from the store too"
runs hash
