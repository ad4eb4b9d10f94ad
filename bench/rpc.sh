#!/usr/bin/env bash
# Load on the JSON-RPC endpoint: wrk POSTs of get_latest_block,
# get_account_balance (a funded address) and get_chain_info, 64 connections,
# 10 s each, against the node program on a chain of 10,000 blocks and 100,000
# accounts (built once by bench/rpc/rpc_bench_chain into a cache directory);
# then get_latest_block again beside $BESIDE connections that ask
# eth_getTransactionCount of a sender of all 10,000 blocks, as wallets do
# before every payment.
# The chain does not change during the run, so get_chain_info here is its kept
# answer; rpc_handlers_bench measures it with a new block before every call.
# Usage: bench/rpc.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
THREADS="${THREADS:-4}"
CONNS="${CONNS:-64}"
DURATION="${DURATION:-10}"
BESIDE="${BESIDE:-32}"
BLOCKS="${BLOCKS:-10000}"
ACCOUNTS="${ACCOUNTS:-100000}"

command -v wrk >/dev/null || { echo "bench/rpc.sh: wrk is missing (scripts/install-deps)"; exit 1; }
node="${NODE:-$BUILD/node/src/main/zanvo-network-chain}"  # NODE: another build's program (figures before a change)
maker="$BUILD/bench/rpc/rpc_bench_chain"
for f in "$node" "$maker"; do
  [ -x "$f" ] || { echo "bench/rpc.sh: build $f first (ninja -C $BUILD zanvo-network-chain rpc_bench_chain)"; exit 1; }
done

tmp=$(mktemp -d)
cache="$BUILD/bench/rpc/signed-chain-$BLOCKS-$ACCOUNTS"  # not the older caches of unsigned treasury transfers, which no follower takes
if [ ! -f "$cache/.complete" ]; then
  rm -rf "$cache"
  echo "== building the data directory ($BLOCKS blocks, $ACCOUNTS accounts)"
  "$maker" "$cache" "$BLOCKS" "$ACCOUNTS" | tee "$tmp/maker"
  touch "$cache/.complete"
fi
cp -a "$cache" "$tmp/data"
rm -f "$tmp/data/.complete"
funded=$(printf 'zPub%040x' $((0x1000000)))

# Free on every address: the node binds 0.0.0.0.
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("0.0.0.0",0));print(s.getsockname()[1])')
DATA_DIR="$tmp/data" PORT="$port" P2P_PORT=0 HTTPS_PORT=0 DISABLE_UPNP=1 "$node" >"$tmp/out" 2>"$tmp/err" &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 1 600); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -sf "http://127.0.0.1:$port/health" >/dev/null || { echo "node did not answer"; tail "$tmp/err"; exit 1; }

# The transport's own ceiling at this moment, for comparison.
echo "== reference: GET /health, wrk -t$THREADS -c$CONNS -d${DURATION}s"
wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency "http://127.0.0.1:$port/health" | \
  grep -E 'Requests/sec|Socket errors|Non-2xx|50%|99%'

rpc() { printf '{"jsonrpc":"2.0","method":"%s","params":%s,"id":1}' "$1" "$2"; }
# Shows one answer of the method, then writes the wrk script posting it to $tmp/<name>.lua.
post_script() {
  local body
  body=$(rpc "$2" "$3")
  curl -s -X POST -H 'Content-Type: application/json' --data "$body" "http://127.0.0.1:$port/jsonrpc" | cut -c1-160
  echo
  cat >"$tmp/$1.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$body'
LUA
}
echo "== node on port $port; $(nproc) cores (shared machine: figures vary with other load)"
for item in "get_latest_block|[]" "get_account_balance|{\"address\":\"$funded\"}" "get_chain_info|[]"; do
  method="${item%%|*}"
  post_script post "$method" "${item#*|}"
  echo "== $method: wrk -t$THREADS -c$CONNS -d${DURATION}s --latency"
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -s "$tmp/post.lua" "http://127.0.0.1:$port/jsonrpc" | \
    grep -E 'Requests/sec|Socket errors|Non-2xx|50%|99%|requests in'
done

# Wallet reads beside the polling: key 1 sent every block's transfer.
post_script count eth_getTransactionCount '["0x7e5f4552091a69125d5dfcb7b8c2659029395bdf","latest"]'
post_script latest get_latest_block '[]'
echo "== get_latest_block beside $BESIDE connections of eth_getTransactionCount"
wrk -t2 -c"$BESIDE" -d"$((DURATION + 2))s" -s "$tmp/count.lua" "http://127.0.0.1:$port/jsonrpc" >"$tmp/beside" &
beside=$!
sleep 1
wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -s "$tmp/latest.lua" "http://127.0.0.1:$port/jsonrpc" | \
  grep -E 'Requests/sec|Socket errors|Non-2xx|50%|99%|requests in'
wait $beside
echo "   eth_getTransactionCount meanwhile:"
grep -E 'Requests/sec|Non-2xx' "$tmp/beside"
