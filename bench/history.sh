#!/usr/bin/env bash
# Start-up and memory as history grows, for one or more node builds side by
# side (run one after another on the same data directories):
#  - start-up: the node's test build on a data directory of N stored blocks
#    (one signed transfer each, written once by bench/history's tool): time
#    from launch to the first /health answer, resident memory then;
#  - transfers: durable transfers (bench/durable's tool) on a fresh chain,
#    resident memory after each round (with its low and high points during the
#    round, and the anonymous part of each: the rest is the program's and its
#    libraries' mapped files), then after a restart on that store.
# Usage: bench/history.sh <build-dir> [<other build-dir>...]
#   SIZES="10000 100000 1000000" (empty: no start-up runs)  RUNS=3  ROUNDS=5  TRANSFERS=20000 (a round)
#   KEEP=<dir>: keep the written data directories there and reuse them.
set -euo pipefail
cd "$(dirname "$0")/.."
(($#)) || { echo "usage: bench/history.sh <build-dir> [<other build-dir>...]"; exit 2; }
SIZES="${SIZES-10000 100000 1000000}"  # empty: transfers only
RUNS="${RUNS:-3}"
ROUNDS="${ROUNDS:-5}"
TRANSFERS="${TRANSFERS:-20000}"
SIGNERS="${SIGNERS:-256}"
writer="$1/bench/history/history_bench"
durable="$1/bench/durable/durable_bench"
for f in "$writer" "$durable"; do
  [ -x "$f" ] || { echo "bench/history.sh: build $f first (ninja -C $1 history_bench durable_bench)"; exit 1; }
done
for b in "$@"; do
  [ -x "$b/node/src/main/zanvo-network-chain-test" ] || { echo "bench/history.sh: build zanvo-network-chain-test in $b"; exit 1; }
done

tmp=$(mktemp -d)
stores="${KEEP:-$tmp/stores}"
mkdir -p "$stores"
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
. bench/node_start.sh
now_ms() { date +%s%3N; }
rss_mb() { awk '/VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$1/status"; }
# Resident and anonymous kB, one line.
rss_kb() { awk '/VmRSS/ {r = $2} /RssAnon/ {a = $2} END {print r, a}' "/proc/$1/status" 2>/dev/null || true; }

# start <build> <data dir>: sets pid, port and ms (milliseconds to the first answer).
start() {
  port=$(free_port)
  local t0
  t0=$(now_ms)
  DATA_DIR="$2" PORT="$port" P2P_PORT=0 HTTPS_PORT=0 DISABLE_UPNP=1 ZANVO_TEST_INITIAL_WAIT_MS=999999999 \
    "$1/node/src/main/zanvo-network-chain-test" >"$tmp/out" 2>"$tmp/err" &
  pid=$!
  until curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || { echo "node exited:"; tail "$tmp/err"; exit 1; }
    sleep 0.02
  done
  ms=$(($(now_ms) - t0))
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=; }
# The node's height: memory is compared between nodes holding the same window.
height() {
  curl -s -X POST -H 'Content-Type: application/json' \
    --data '{"jsonrpc":"2.0","method":"eth_blockNumber","params":[],"id":1}' "http://127.0.0.1:$port/jsonrpc" |
    python3 -c 'import json,sys;print(int(json.load(sys.stdin)["result"],16))'
}

echo "== $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) (shared machine: compare builds within one run)"
for n in $SIZES; do
  data="$stores/blocks-$n"
  if [ ! -d "$data" ]; then
    "$writer" write "$data" "$n" | sed "s/^/== /"
    # One opening by the first build, so every build below opens the same store.
    start "$1" "$data"
    stop
  fi
  echo "== $n stored blocks: start-up (ms to first answer) and resident MB, $RUNS runs"
  for b in "$@"; do
    line=""
    for _ in $(seq 1 "$RUNS"); do
      start "$b" "$data"
      sleep 0.5
      line+=" ${ms}ms/$(rss_mb "$pid")MB"
      stop
    done
    echo "  $b:$line"
  done
done

if ((ROUNDS > 0)); then
  echo "== durable transfers: height, resident MB and rate after each round of $TRANSFERS, then after a restart"
  for b in "$@"; do
    data="$tmp/transfers"
    rm -rf "$data"
    "$durable" prepare "$data" "$SIGNERS" >/dev/null
    start "$b" "$data"
    line=" start $(rss_mb "$pid")MB"
    for r in $(seq 1 "$ROUNDS"); do
      "$durable" run "$port" "$SIGNERS" "$TRANSFERS" 32 >"$tmp/round" &
      runner=$!
      : >"$tmp/samples"
      while kill -0 "$runner" 2>/dev/null; do
        rss_kb "$pid" >>"$tmp/samples"
        sleep 0.2
      done
      wait "$runner"
      rate=$(sed -E 's/.*per_second=([0-9.]+).*/\1/' "$tmp/round")
      span=$(awk 'NF == 2 {if (!n++ || $1 < lo) lo = $1; if ($1 > hi) hi = $1; if (!m++ || $2 < alo) alo = $2; if ($2 > ahi) ahi = $2}
        END {printf "%.0f-%.0fMB (anon %.0f-%.0f)", lo / 1024, hi / 1024, alo / 1024, ahi / 1024}' "$tmp/samples")
      line+=" | $((r * TRANSFERS)): $(height) blocks $(rss_mb "$pid")MB [$span] ${rate}/s"
    done
    stop
    start "$b" "$data"
    sleep 0.5
    line+=" | restarted ${ms}ms $(rss_mb "$pid")MB"
    stop
    echo "  $b:$line"
  done
fi
