#!/usr/bin/env bash
# Load on the Ethereum reads of the JSON-RPC endpoint: wrk POSTs of
# eth_blockNumber, eth_getBalance and eth_call (WZANVO balanceOf), next to the
# node's own get_latest_block on the same node, 64 connections, 10 s each,
# with the number of answers that were JSON-RPC errors (refusals included).
# eth_call runs on the call runners, on a view of the state at its block.
# Usage: bench/eth.sh [build-dir]   (default: build)
#   NODE=<binary>: run that node instead of the build's (another build's, to
#   compare builds under one client); METHODS="eth_call ...": only those.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
THREADS="${THREADS:-4}"
CONNS="${CONNS:-64}"
DURATION="${DURATION:-10}"

command -v wrk >/dev/null || { echo "bench/eth.sh: wrk is missing (scripts/install-deps)"; exit 1; }
node="${NODE:-$BUILD/node/src/main/zanvo-network-chain}"
METHODS="${METHODS:-get_latest_block eth_blockNumber eth_getBalance eth_call}"
[ -x "$node" ] || { echo "bench/eth.sh: build $node first (ninja -C $BUILD zanvo-network-chain)"; exit 1; }

tmp=$(mktemp -d)
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
DATA_DIR="$tmp/data" PORT="$port" P2P_PORT=0 HTTPS_PORT=0 DISABLE_UPNP=1 NETWORK=testnet "$node" >"$tmp/out" 2>"$tmp/err" &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 1 600); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -sf "http://127.0.0.1:$port/health" >/dev/null || { echo "node did not answer"; tail "$tmp/err"; exit 1; }

treasury="0x0000000000000000000000000000000000000001"
wzanvo="0x0000000000000000000000000000000000001001"
balance_of="0x70a08231000000000000000000000000${treasury:2}"
rpc() { printf '{"jsonrpc":"2.0","method":"%s","params":%s,"id":1}' "$1" "$2"; }
echo "== node on port $port; $(nproc) cores (shared machine: figures vary with other load)"
for item in "get_latest_block|[]" "eth_blockNumber|[]" "eth_getBalance|[\"$treasury\",\"latest\"]" \
            "eth_call|[{\"to\":\"$wzanvo\",\"data\":\"$balance_of\"},\"latest\"]"; do
  method="${item%%|*}"
  [[ " $METHODS " == *" $method "* ]] || continue
  body=$(rpc "$method" "${item#*|}")
  curl -s -X POST -H 'Content-Type: application/json' --data "$body" "http://127.0.0.1:$port/jsonrpc" | cut -c1-160
  echo
  # JSON-RPC errors come with status 200: counted apart, since a node that
  # refuses calls quickly would otherwise look fast.
  cat >"$tmp/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$body'
errors = 0
local threads = {}
function setup(thread) table.insert(threads, thread) end
function response(status, headers, body)
  if string.find(body, '"error"', 1, true) then errors = errors + 1 end
end
function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("errors") end
  print(string.format("JSON-RPC errors: %d of %d answers", n, summary.requests))
end
LUA
  echo "== $method: wrk -t$THREADS -c$CONNS -d${DURATION}s --latency"
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -s "$tmp/post.lua" "http://127.0.0.1:$port/jsonrpc" | \
    grep -E 'Requests/sec|Socket errors|Non-2xx|JSON-RPC errors|50%|99%|requests in'
done
