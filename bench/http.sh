#!/usr/bin/env bash
# Load on GET /health: wrk over HTTP/1.1 and h2load over HTTP/2 (prior
# knowledge), 64 connections, 10 s each, on loopback. Starts the node program
# when it is built (fresh data directory, DISABLE_UPNP=1), else the
# transport's stand-in server bench/http/zhttp_bench_server.
# Usage: bench/http.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
THREADS="${THREADS:-4}"
CONNS="${CONNS:-64}"
DURATION="${DURATION:-10}"

for tool in wrk h2load; do
  command -v "$tool" >/dev/null || { echo "bench/http.sh: $tool is missing (scripts/install-deps)"; exit 1; }
done

port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
tmp=$(mktemp -d)
node="$BUILD/node/src/main/zanvo-network-chain"
stand_in="$BUILD/bench/http/zhttp_bench_server"
if [ -x "$node" ]; then
  what="node program ($node)"
  DATA_DIR="$tmp/data" PORT="$port" P2P_PORT=0 HTTPS_PORT=0 DISABLE_UPNP=1 "$node" >"$tmp/out" 2>"$tmp/err" &
elif [ -x "$stand_in" ]; then
  what="stand-in server ($stand_in)"
  "$stand_in" "$port" >"$tmp/out" 2>"$tmp/err" &
else
  echo "bench/http.sh: build $node or $stand_in first"; exit 1
fi
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -sf "http://127.0.0.1:$port/health" >/dev/null || { echo "server did not answer"; cat "$tmp/err"; exit 1; }

echo "== server: $what, port $port; $(nproc) cores (shared machine: figures vary with other load)"
echo "== HTTP/1.1: wrk -t$THREADS -c$CONNS -d${DURATION}s --latency /health"
wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency "http://127.0.0.1:$port/health" | \
  grep -E 'Requests/sec|Socket errors|Non-2xx|50%|75%|90%|99%|requests in'
echo "== HTTP/2: h2load -t$THREADS -c$CONNS -m10 -D$DURATION /health"
h2load -t"$THREADS" -c"$CONNS" -m10 -D"$DURATION" "http://127.0.0.1:$port/health" | \
  grep -E 'finished in|requests:|status codes|time for request|req/s'
