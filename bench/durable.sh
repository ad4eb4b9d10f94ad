#!/usr/bin/env bash
# Durable transfers over HTTP: pre-signed submit_transaction calls, IN_FLIGHT
# (32) at a time on keep-alive connections, against the node program's test
# build (the same program plus hooks), which reports how often RocksDB synced
# the write-ahead log. Every answer is sent only after a sync covering its
# transfer, so the figures are transfers per second with the log synced, syncs
# per second and transfers per sync. Block production stays off.
# Usage: bench/durable.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
IN_FLIGHT="${IN_FLIGHT:-32}"
TRANSFERS="${TRANSFERS:-60000}"
SIGNERS="${SIGNERS:-256}"
RUNS="${RUNS:-3}"

node="${NODE:-$BUILD/node/src/main/zanvo-network-chain-test}"
tool="$BUILD/bench/durable/durable_bench"
for f in "$node" "$tool"; do
  [ -x "$f" ] || { echo "bench/durable.sh: build $f first (ninja -C $BUILD zanvo-network-chain-test durable_bench)"; exit 1; }
done

tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
"$tool" prepare "$tmp/data" "$SIGNERS"
echo "== $(nproc) cores (shared machine: figures vary with other load); $IN_FLIGHT in flight, $TRANSFERS transfers a run"
echo "== data directory on $(df --output=fstype "$tmp" | tail -1) ($tmp)"

port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
DATA_DIR="$tmp/data" PORT="$port" P2P_PORT=0 HTTPS_PORT=0 DISABLE_UPNP=1 \
  ZANVO_TEST_INITIAL_WAIT_MS=999999999 ZANVO_TEST_LOG_SYNCS_FILE="$tmp/syncs" \
  "$node" >"$tmp/out" 2>"$tmp/err" &
pid=$!
for _ in $(seq 1 300); do
  curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -sf "http://127.0.0.1:$port/health" >/dev/null || { echo "node did not answer"; tail "$tmp/err"; exit 1; }

syncs() { local n; n=$(cat "$tmp/syncs" 2>/dev/null); echo "${n:-0}"; }
for run in $(seq 1 "$RUNS"); do
  before=$(syncs)
  line=$("$tool" run "$port" "$SIGNERS" "$TRANSFERS" "$IN_FLIGHT")
  after=$(syncs)
  seconds=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$line")
  confirmed=$(sed -E 's/.*confirmed=([0-9]+).*/\1/' <<<"$line")
  python3 - "$line" "$before" "$after" "$seconds" "$confirmed" <<'PY'
import sys
line, before, after, seconds, confirmed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
syncs = after - before
print(f"{line} log_syncs={syncs} syncs_per_second={syncs / seconds:.0f} transfers_per_sync={confirmed / max(syncs, 1):.1f}")
PY
done
