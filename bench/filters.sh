#!/usr/bin/env bash
# Filter polling beside the node's own work: get_latest_block (wrk, 64
# connections) and durable transfers (bench/durable's tool, 32 in flight, the
# write-ahead log synced before each answer), first alone, then beside
# $POLLERS connections that poll eth_getFilterChanges as fast as they are
# answered, over as many installed filters (half log filters as an ethers
# listener installs them, half block filters). Runs the node program's test
# build, block production off.
# Usage: bench/filters.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
THREADS="${THREADS:-4}"
CONNS="${CONNS:-64}"
DURATION="${DURATION:-10}"
POLLERS="${POLLERS:-32}"
IN_FLIGHT="${IN_FLIGHT:-32}"
TRANSFERS="${TRANSFERS:-20000}"
SIGNERS="${SIGNERS:-256}"

node="${NODE:-$BUILD/node/src/main/zanvo-network-chain-test}"  # NODE: another build's program (figures before a change)
tool="$BUILD/bench/durable/durable_bench"
. bench/node_start.sh
bench_node_start bench/filters.sh "$BUILD" "$node" "$tool" "$SIGNERS"
url="http://127.0.0.1:$port/jsonrpc"
rpc() { curl -s -X POST -H 'Content-Type: application/json' --data "$1" "$url"; }

cat >"$tmp/latest.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"jsonrpc":"2.0","method":"get_latest_block","params":[],"id":1}'
LUA
latest() {
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency -s "$tmp/latest.lua" "$url" | \
    grep -E 'Requests/sec|Socket errors|Non-2xx|50%|99%'
}
transfers() { "$tool" run "$port" "$SIGNERS" "$TRANSFERS" "$IN_FLIGHT"; }

echo "== alone: get_latest_block, wrk -t$THREADS -c$CONNS -d${DURATION}s"
latest
echo "== alone: durable transfers, $IN_FLIGHT in flight"
transfers

# POLLERS=0: the figures alone only (a build without filters, for figures before a change).
if [ "$POLLERS" -eq 0 ]; then exit 0; fi

# The filters, and a wrk script that polls them in turn.
ids=()
for i in $(seq 1 "$POLLERS"); do
  if (( i % 2 )); then
    body='{"jsonrpc":"2.0","method":"eth_newFilter","params":[{"address":"0x0000000000000000000000000000000000001001","topics":[null]}],"id":1}'
  else
    body='{"jsonrpc":"2.0","method":"eth_newBlockFilter","params":[],"id":1}'
  fi
  ids+=("$(rpc "$body" | python3 -c 'import json,sys;print(json.load(sys.stdin)["result"])')")
done
{
  echo 'wrk.method = "POST"'
  echo 'wrk.headers["Content-Type"] = "application/json"'
  printf 'local ids = {'
  for id in "${ids[@]}"; do printf '"%s",' "$id"; done
  echo '}'
  echo 'local n = 0'
  echo 'request = function()'
  echo '  n = n % #ids + 1'
  echo '  return wrk.format(nil, nil, nil, string.format([[{"jsonrpc":"2.0","method":"eth_getFilterChanges","params":["%s"],"id":1}]], ids[n]))'
  echo 'end'
} >"$tmp/poll.lua"
rpc "{\"jsonrpc\":\"2.0\",\"method\":\"eth_getFilterChanges\",\"params\":[\"${ids[1]}\"],\"id\":1}" | cut -c1-120
echo

wrk -t2 -c"$POLLERS" -d600s -s "$tmp/poll.lua" "$url" >"$tmp/polls" &
side=$!
sleep 1
echo "== beside $POLLERS pollers: get_latest_block"
latest
echo "== beside $POLLERS pollers: durable transfers"
transfers
kill -INT $side 2>/dev/null || true
wait $side 2>/dev/null || true
side=
echo "   eth_getFilterChanges meanwhile:"
grep -E 'Requests/sec|Non-2xx|requests in' "$tmp/polls" || echo "   (no summary)"
