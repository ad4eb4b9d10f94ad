#!/usr/bin/env bash
# Reads of the recent-state window beside the node's own work: get_latest_block
# (wrk, 64 connections) and durable transfers (bench/durable's tool, 32 in
# flight), each alone and then beside $READERS connections asking
# eth_getBalance of a few senders at random blocks among the newest $SPAN, as
# wallets do when they read "the state at the receipt's block". The node is
# the test build (block production off) on a data directory whose window is
# first filled with $FILL one-transfer blocks.
# Usage: bench/state_window.sh [build-dir]   (NODE=<program>: another build's node)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
THREADS="${THREADS:-4}"
CONNS="${CONNS:-64}"
DURATION="${DURATION:-10}"
READERS="${READERS:-32}"
FILL="${FILL:-10000}"
SPAN="${SPAN:-5000}"
TRANSFERS="${TRANSFERS:-4000}"
SIGNERS=256

node="${NODE:-$BUILD/node/src/main/zanvo-network-chain-test}"
tool="$BUILD/bench/durable/durable_bench"
. bench/node_start.sh
bench_node_start bench/state_window.sh "$BUILD" "$node" "$tool" "$SIGNERS"
echo "== filling the window: $("$tool" run "$port" "$SIGNERS" "$FILL" 32)"

rpc() { curl -s -X POST -H 'Content-Type: application/json' --data "$1" "http://127.0.0.1:$port/jsonrpc"; }
tip=$(rpc '{"jsonrpc":"2.0","method":"eth_blockNumber","params":[],"id":1}' | python3 -c 'import json,sys;print(int(json.load(sys.stdin)["result"],16))')
# Secret keys 1, 2 and 3 of durable_bench's signers: they send every 256th transfer.
senders='"0x7e5f4552091a69125d5dfcb7b8c2659029395bdf","0x2b5ad5c4795c026514f8317c7a215e218dccd6cf","0x6813eb9362372eef6200f3b1dbc3f819671cba69"'
cat >"$tmp/window.lua" <<LUA
local senders = {$senders}
request = function()
  local block = $tip - math.random(0, $SPAN - 1)
  local body = string.format('{"jsonrpc":"2.0","method":"eth_getBalance","params":["%s","0x%x"],"id":1}',
                             senders[math.random(#senders)], block)
  return wrk.format("POST", "/jsonrpc", {["Content-Type"] = "application/json"}, body)
end
LUA
echo "== one read at a block $((SPAN - 1)) below the tip $tip:"
rpc "{\"jsonrpc\":\"2.0\",\"method\":\"eth_getBalance\",\"params\":[\"0x7e5f4552091a69125d5dfcb7b8c2659029395bdf\",\"0x$(printf '%x' $((tip - SPAN + 1)))\"],\"id\":1}"
echo
cat >"$tmp/latest.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"jsonrpc":"2.0","method":"get_latest_block","params":[],"id":1}'
LUA

latest() {
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -s "$tmp/latest.lua" "http://127.0.0.1:$port/jsonrpc" |
    grep -E 'Requests/sec|Socket errors|Non-2xx|50%|99%'
}
start_readers() {
  wrk -t2 -c"$READERS" -d"$1" -s "$tmp/window.lua" "http://127.0.0.1:$port/jsonrpc" >"$tmp/readers" &
  side=$!
  sleep 1
}
stop_readers() {
  wait "$side" || true
  side=
  echo "   eth_getBalance at random blocks meanwhile:"
  grep -E 'Requests/sec|Non-2xx' "$tmp/readers"
}

echo "== get_latest_block alone: wrk -t$THREADS -c$CONNS -d${DURATION}s"
latest
echo "== get_latest_block beside $READERS connections reading the window"
start_readers "$((DURATION + 2))s"
latest
stop_readers

echo "== transfers alone: $("$tool" run "$port" "$SIGNERS" "$TRANSFERS" 32)"
start_readers "600s"
echo "== transfers beside $READERS connections reading the window: $("$tool" run "$port" "$SIGNERS" "$TRANSFERS" 32)"
kill -INT "$side" 2>/dev/null || true
stop_readers
