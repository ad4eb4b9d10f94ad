#!/usr/bin/env bash
# What a wallet polls until its transaction is sealed, beside clients reading
# a big stored block: one client asks eth_getTransactionReceipt of a payment
# whose receipt only the store holds and of a hash no transaction has, in
# turn, one request at a time and timed (median, 99th percentile, longest,
# and the polls refused), with eth_blockNumber and wallet transfers timed
# beside it, alone and beside each count of READERS connections looping
# eth_getLogs {blockHash} of a block of LOGS logs that left memory. The node
# is restarted holding WINDOW blocks, so the block, its logs and the payment
# are read from the store.
# READERS: the counts of readers (default 4 128); DURATION: seconds a run.
# Runs the node program's test build, block production off.
# Usage: bench/receipt_poll.sh [build-dir]   (default: build)
#   NODE=<binary>: run that node instead of the build's (figures before a change).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
LOGS="${LOGS:-60000}"
WINDOW="${WINDOW:-64}"
READERS="${READERS:-4 128}"
DURATION="${DURATION:-10}"

node="${NODE:-$BUILD/node/src/main/zanvo-network-chain-test}"
tool="$BUILD/bench/logs/logs_bench"
. bench/node_start.sh
bench_node_start bench/receipt_poll.sh "$BUILD" "$node" "$tool" 1
read -r block contract < <("$tool" block "$port" "$LOGS")
read -r payment _ < <("$tool" big "$port" 0)
# Blocks enough that the big block and the payment leave a window of WINDOW.
"$tool" small "$port" "$contract" "$((WINDOW + 8))" >/dev/null
hash=$(curl -sf "http://127.0.0.1:$port/jsonrpc" -H 'Content-Type: application/json' \
  -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eth_getBlockByNumber\",\"params\":[\"$block\",false]}" |
  python3 -c 'import json,sys;print(json.load(sys.stdin)["result"]["hash"])')

kill $pid
wait $pid 2>/dev/null || true
port=$(free_port)
ZANVO_TEST_BLOCK_WINDOW="$WINDOW" DATA_DIR="$tmp/data" PORT="$port" P2P_PORT=0 HTTPS_PORT=0 DISABLE_UPNP=1 \
  ZANVO_TEST_INITIAL_WAIT_MS=999999999 "$node" >"$tmp/out" 2>"$tmp/err" &
pid=$!
wait_health "$port" || { echo "node did not answer after the restart"; tail "$tmp/err"; exit 1; }
echo "== block $block ($LOGS logs) and payment $payment left a window of $WINDOW blocks; $DURATION s a run"
echo "--- readers: eth_getLogs {blockHash} of block $block"
for readers in 0 $READERS; do
  "$tool" run "$port" "eth_getLogs=[{\"blockHash\":\"$hash\"}]" "$readers" "$DURATION" "$payment"
done
