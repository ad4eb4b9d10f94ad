#!/usr/bin/env bash
# Durable transfers through a relay against the same transfers sent to its
# primary, in rounds run back to back (direct, then relayed) so the ratio
# holds on a loaded machine: a primary on a data directory of funded signers
# and a relay that follows it (PRIMARY_NODE_URL), both the node program's test
# build, IN_FLIGHT (32) transfers at a time. A relayed answer comes once the
# primary synced the write and its block reached the relay; `unsynced` counts
# the answers a relay gave without it (after its wait). Aim: relayed at least
# 0.8x the direct rate, p50 under 2x. Each run also gives the CPU time per
# transfer of each node (on a loaded machine a relayed transfer's rate is
# bounded by what both nodes spend on it together), the transfers each of
# the primary's log syncs covered, and where a relayed write spent its time
# at the relay, in microseconds on average: queued for a relay thread,
# primary (the round trip as that thread saw it, its waking included),
# blocks (checking and taking those the answer carried) and waited (for its
# block after that).
# RELAY_DIR=/dev/shm puts the relay's data directory on another file
# system: on one machine its unsynced writes otherwise share the primary's
# ext4 journal, and each of the primary's log syncs waits for them.
# PRIMARY_CPUS, RELAY_CPUS and CLIENT_CPUS (taskset lists, say 0-3, 4-6 and
# 7) keep the primary, the relay and the client on cores of their own, so
# the relay's work does not slow the primary's threads as well.
# CEILING=1 adds a third run each round, through a relay that answers as
# soon as its primary does and follows it by catch-up alone (the test
# build's ZANVO_TEST_RELAY_AT_ONCE): what the hop and a second node on the
# machine cost without the wait for the block, the most the rule can reach
# here. It runs only for its own run, so it takes nothing from the others.
# PROXY=1 adds a run through a bare byte pump on the relay's cores (the
# build's byte_pump: one thread, one epoll set) in front of the primary:
# what a hop through another process costs on this machine, the yardstick
# for the relay's ratio.
# PERF_OUT=dir records both nodes with perf during each relayed run
# (primary.N.data, relay.N.data) and the primary during each direct run
# (direct.N.data); PERF_ARGS adds options (e.g. -g).
# Usage: bench/relay.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
IN_FLIGHT="${IN_FLIGHT:-32}"
TRANSFERS="${TRANSFERS:-20000}"
SIGNERS="${SIGNERS:-256}"
RUNS="${RUNS:-3}"

node="${NODE:-$BUILD/node/src/main/zanvo-network-chain-test}"
tool="$BUILD/bench/durable/durable_bench"
pump="$BUILD/bench/durable/byte_pump"
needed=("$node" "$tool")
[ "${PROXY:-0}" = 1 ] && needed+=("$pump")
for f in "${needed[@]}"; do
  [ -x "$f" ] || { echo "bench/relay.sh: build $f first (ninja -C $BUILD zanvo-network-chain-test durable_bench byte_pump)"; exit 1; }
done

tmp=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null || true; rm -rf "$tmp"; [ "${relay_root:-$tmp}" != "$tmp" ] && rm -rf "$relay_root"' EXIT
"$tool" prepare "$tmp/primary" "$SIGNERS"
# The signers' coins are credited in the store, not in blocks: the relay starts
# from the same data, as a relay that caught up would.
relay_root="$tmp"
if [ -n "${RELAY_DIR:-}" ]; then relay_root=$(mktemp -d -p "$RELAY_DIR"); fi
cp -a "$tmp/primary" "$relay_root/relay"
[ "${CEILING:-0}" = 1 ] && cp -a "$tmp/primary" "$relay_root/ceiling"
echo "== $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) (shared machine: compare the ratios); $IN_FLIGHT in flight, $TRANSFERS transfers a run"

. bench/node_start.sh
tip() {
  curl -sf -H 'content-type: application/json' \
    -d '{"jsonrpc":"2.0","method":"get_latest_block","params":[],"id":1}' "http://127.0.0.1:$1/jsonrpc" |
    python3 -c 'import json,sys;print(json.load(sys.stdin)["result"]["hash"])'
}

primary_port=$(free_port)
DATA_DIR="$tmp/primary" PORT="$primary_port" P2P_PORT=0 HTTPS_PORT=0 DISABLE_UPNP=1 \
  ZANVO_TEST_INITIAL_WAIT_MS=999999999 ZANVO_TEST_LOG_SYNCS_FILE="$tmp/syncs" \
  ${PRIMARY_CPUS:+taskset -c "$PRIMARY_CPUS"} "$node" >"$tmp/primary.out" 2>"$tmp/primary.err" &
pids+=($!)
wait_health "$primary_port" || { echo "primary did not answer"; tail "$tmp/primary.err"; exit 1; }
relay_port=$(free_port)
DATA_DIR="$relay_root/relay" PORT="$relay_port" P2P_PORT=0 HTTPS_PORT=0 DISABLE_UPNP=1 \
  ZANVO_TEST_RELAY_TIMES_FILE="$tmp/relay_times" PRIMARY_NODE_URL="http://127.0.0.1:$primary_port" ${RELAY_CPUS:+taskset -c "$RELAY_CPUS"} "$node" >"$tmp/relay.out" 2>"$tmp/relay.err" &
pids+=($!)
wait_health "$relay_port" || { echo "relay did not answer"; tail "$tmp/relay.err"; exit 1; }
for _ in $(seq 1 600); do
  [ "$(tip "$relay_port")" = "$(tip "$primary_port")" ] && break
  sleep 0.1
done
[ "$(tip "$relay_port")" = "$(tip "$primary_port")" ] || { echo "the relay did not catch up"; tail "$tmp/relay.out"; exit 1; }

field() { sed -E "s/.* $1=([0-9.]+).*/\1/" <<<" $2"; }
# CPU ticks (user + system) a process used so far.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
per_transfer_us() { python3 -c "import os,sys;print(round(($2 - $1) * 1e6 / os.sysconf('SC_CLK_TCK') / $TRANSFERS))"; }
# The primary's CPU ticks and log syncs so far; between two such marks, its
# CPU per transfer and the transfers each sync covered: a hop in front of it
# shows in both.
primary_mark() { echo "$(ticks "$primary_pid") $(log_syncs "$tmp/syncs")"; }
primary_cost() {
  local t0 s0 t1 s1
  read -r t0 s0 <<<"$1"
  read -r t1 s1 <<<"$2"
  echo "primary_us=$(per_transfer_us "$t0" "$t1") transfers_per_sync=$(python3 -c "print(f'{$TRANSFERS / max($s1 - $s0, 1):.1f}')")"
}
# The relay's passed-on writes so far and the microseconds they spent, summed.
relay_times() { local t; t=$(cat "$tmp/relay_times" 2>/dev/null || true); echo "${t:-0 0 0 0 0}"; }
# relay_split <before> <after>: each part's average over the writes between.
relay_split() {
  python3 - "$1" "$2" <<'PY'
import sys
a, b = ([int(x) for x in arg.split()] for arg in sys.argv[1:])
n = max(b[0] - a[0], 1)
print(" ".join(f"{k}={(b[i + 1] - a[i + 1]) / n:.0f}" for i, k in enumerate(["queued", "primary", "blocks", "waited"])))
PY
}
perf_pids=()
# perf_start name pid file [name pid file ...]: records each while a run goes.
perf_start() {
  [ -n "${PERF_OUT:-}" ] || return 0
  mkdir -p "$PERF_OUT"
  while [ $# -ge 3 ]; do
    # shellcheck disable=SC2086
    perf record ${PERF_ARGS:-} -q -p "$2" -o "$PERF_OUT/$3.data" >/dev/null 2>&1 &
    perf_pids+=($!)
    shift 3
  done
}
perf_stop() {
  for p in "${perf_pids[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  perf_pids=()
}
# send_transfers <port>: one run of the round's transfers, from the client's cores.
send_transfers() { ${CLIENT_CPUS:+taskset -c "$CLIENT_CPUS"} "$tool" run "$1" "$SIGNERS" "$TRANSFERS" "$IN_FLIGHT" || true; }
# side_run <pid> <port> <label>: the round's transfers through port and their
# rate against the direct run's; then the side stops, and the relay takes
# the run's blocks now, not in the next round's timed catch-up.
side_run() {
  local out mark
  mark=$(primary_mark)
  out=$(send_transfers "$2")
  out="$out $(primary_cost "$mark" "$(primary_mark)")"
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  "$tool" level "$primary_port" "$relay_port" >/dev/null || true
  echo "round $run $3: $out"
  echo "round $run $3: rate $(python3 -c 'import sys; print(f"{float(sys.argv[2]) / float(sys.argv[1]):.2f}x")' \
    "$(field per_second "$direct")" "$(field per_second "$out")") of direct"
}
primary_pid=${pids[0]}
relay_pid=${pids[1]}
for run in $(seq 1 "$RUNS"); do
  mark=$(primary_mark)
  perf_start primary "$primary_pid" "direct.$run"
  direct=$(send_transfers "$primary_port")
  perf_stop
  direct="$direct $(primary_cost "$mark" "$(primary_mark)")"
  # The direct run's blocks reach the relay first (its catch-up, timed), so
  # the relayed run measures writes, not that catch-up.
  level=$("$tool" level "$primary_port" "$relay_port" || true)
  mark=$(primary_mark)
  r0=$(ticks "$relay_pid")
  times=$(relay_times)
  perf_start relay "$relay_pid" "relay.$run" primary "$primary_pid" "primary.$run"
  relayed=$(send_transfers "$relay_port")
  perf_stop
  relayed="$relayed $(primary_cost "$mark" "$(primary_mark)") relay_us=$(per_transfer_us "$r0" "$(ticks "$relay_pid")")"
  echo "round $run direct:  $direct"
  echo "round $run relay catching up the direct run: $level"
  echo "round $run relayed: $relayed"
  echo "round $run relayed, where a write's time went at the relay: $(relay_split "$times" "$(relay_times)")"
  python3 - "$(field per_second "$direct")" "$(field per_second "$relayed")" "$(field p50_ms "$direct")" \
    "$(field p50_ms "$relayed")" <<'PY'
import sys
d, r, dp, rp = map(float, sys.argv[1:])
print(f"round ratio: rate {r / d:.2f}x (aim >= 0.8), p50 {rp / max(dp, 1e-9):.2f}x (aim < 2)")
PY
  if [ "${PROXY:-0}" = 1 ]; then
    proxy_port=$(free_port)
    ${RELAY_CPUS:+taskset -c "$RELAY_CPUS"} "$pump" "$proxy_port" "$primary_port" &
    proxy_pid=$!
    pids+=("$proxy_pid")
    wait_health "$proxy_port" || { echo "the byte pump did not pass a request on"; exit 1; }
    side_run "$proxy_pid" "$proxy_port" "through a byte pump"
  fi
  [ "${CEILING:-0}" = 1 ] || continue
  ceiling_port=$(free_port)
  DATA_DIR="$relay_root/ceiling" PORT="$ceiling_port" P2P_PORT=0 HTTPS_PORT=0 DISABLE_UPNP=1 ZANVO_TEST_RELAY_AT_ONCE=1 \
    PRIMARY_NODE_URL="http://127.0.0.1:$primary_port" ${RELAY_CPUS:+taskset -c "$RELAY_CPUS"} "$node" \
    >>"$tmp/ceiling.out" 2>>"$tmp/ceiling.err" &
  ceiling_pid=$!
  pids+=("$ceiling_pid")
  wait_health "$ceiling_port" || { echo "the ceiling relay did not answer"; tail "$tmp/ceiling.err"; exit 1; }
  # It catches up the rounds before (ten seconds a try).
  for _ in $(seq 1 12); do "$tool" level "$primary_port" "$ceiling_port" >/dev/null && break; done
  side_run "$ceiling_pid" "$ceiling_port" "relayed, answers not waiting for blocks"
done
