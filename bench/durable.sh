#!/usr/bin/env bash
# Durable transfers over HTTP: pre-signed submit_transaction calls, IN_FLIGHT
# (32) at a time on keep-alive connections, against the node program's test
# build (the same program plus hooks), which reports how often RocksDB synced
# the write-ahead log. Every answer is sent only after a sync covering its
# transfer, so the figures are transfers per second with the log synced, syncs
# per second and transfers per sync. Block production stays off.
# PEERS=n (default 0) starts n followers of the same chain, joined to the node
# over the TCP peer network alone (no HTTP catch-up): after each run it prints
# how long until every follower held the node's height. Each run also prints
# the CPU time the node (and each follower) spent per transfer, which holds
# better than the rate on a loaded machine, and the node's minor page faults
# per transfer. PEER_DIR=/dev/shm puts the followers' data directories on
# another file system. PRIMARY_CPUS and PEER_CPUS (taskset lists, say 0-3 and
# 4-7) keep the node and its followers on cores of their own, CLIENT_CPUS
# the client that sends the transfers. BUSY_CPUS (say 4-6) keeps one busy
# loop on each of those cores while each run goes: with PEERS=0, what other
# work on the machine alone costs the node, the yardstick for its rate
# beside followers.
# Usage: bench/durable.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
IN_FLIGHT="${IN_FLIGHT:-32}"
TRANSFERS="${TRANSFERS:-60000}"
SIGNERS="${SIGNERS:-256}"
RUNS="${RUNS:-3}"
PEERS="${PEERS:-0}"

node="${NODE:-$BUILD/node/src/main/zanvo-network-chain-test}"
tool="$BUILD/bench/durable/durable_bench"
for f in "$node" "$tool"; do
  [ -x "$f" ] || { echo "bench/durable.sh: build $f first (ninja -C $BUILD zanvo-network-chain-test durable_bench)"; exit 1; }
done

tmp=$(mktemp -d)
pid=
pids=()
busy=()
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; for p in "${pids[@]}" "${busy[@]}"; do kill $p 2>/dev/null; done; wait 2>/dev/null || true; rm -rf "$tmp"; [ "${peer_root:-$tmp}" != "$tmp" ] && rm -rf "$peer_root"' EXIT
"$tool" prepare "$tmp/data" "$SIGNERS"
# PEER_DIR puts the followers' data directories on another file system (say
# /dev/shm): on one machine their unsynced writes otherwise share the
# primary's ext4 journal, and each of its log syncs waits for them.
peer_root="$tmp"
if [ -n "${PEER_DIR:-}" ]; then peer_root=$(mktemp -d -p "$PEER_DIR"); fi
for n in $(seq 1 "$PEERS"); do cp -a "$tmp/data" "$peer_root/peer$n"; done
echo "== $(nproc) cores (shared machine: figures vary with other load); $IN_FLIGHT in flight, $TRANSFERS transfers a run, $PEERS peer(s)"
echo "== data directory on $(df --output=fstype "$tmp" | tail -1) ($tmp)"

. bench/node_start.sh
port=$(free_port)
p2p_port=$(free_port)
DATA_DIR="$tmp/data" PORT="$port" P2P_PORT="$p2p_port" HTTPS_PORT=0 DISABLE_UPNP=1 \
  ZANVO_TEST_INITIAL_WAIT_MS=999999999 ZANVO_TEST_LOG_SYNCS_FILE="$tmp/syncs" \
  ${PRIMARY_CPUS:+taskset -c "$PRIMARY_CPUS"} "$node" >"$tmp/out" 2>"$tmp/err" &
pid=$!
wait_health "$port" || { echo "node did not answer"; tail "$tmp/err"; exit 1; }

# Followers: a seed naming the node's peer port, no validator, no HTTP sync peer.
peer_ports=()
for n in $(seq 1 "$PEERS"); do
  peer_http=$(free_port)
  cat >"$tmp/peer$n.toml" <<TOML
network = "Mainnet"
genesis_block = "mainnet_genesis_hash"
seed_nodes = ["127.0.0.1:$p2p_port"]
p2p_port = $(free_port)
api_port = $peer_http
consensus = "ZSSP"
min_stake = 1000
block_time = 86400
data_dir = "$peer_root/peer$n"
evm_enabled = true
TOML
  PORT="$peer_http" HTTPS_PORT=0 DISABLE_UPNP=1 ${PEER_CPUS:+taskset -c "$PEER_CPUS"} "$node" --config "$tmp/peer$n.toml" \
    >"$tmp/peer$n.out" 2>"$tmp/peer$n.err" &
  pids+=($!)
  wait_health "$peer_http" || { echo "peer $n did not answer"; tail "$tmp/peer$n.err"; exit 1; }
  peer_ports+=("$peer_http")
done
for n in $(seq 1 "$PEERS"); do
  for _ in $(seq 1 100); do grep -q "connecté à" "$tmp/peer$n.out" && break; sleep 0.1; done
done

syncs() { log_syncs "$tmp/syncs"; }
# CPU time a process has used, in clock ticks (user and system): on a shared
# machine, what each node spends per transfer holds better than the rate.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Minor page faults: on a virtual machine each costs far more than the memory
# it maps, so memory handed back and taken again shows here first.
faults() { awk '{print $10}' "/proc/$1/stat" 2>/dev/null || echo 0; }
busy_start() {
  [ -n "${BUSY_CPUS:-}" ] || return 0
  local cores
  cores=$(python3 -c 'import sys
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    print(*range(int(a), int(b or a) + 1))' "$BUSY_CPUS")
  for c in $cores; do
    taskset -c "$c" sh -c 'while :; do :; done' &
    busy+=($!)
  done
}
busy_stop() {
  for b in "${busy[@]}"; do kill "$b" 2>/dev/null; wait "$b" 2>/dev/null || true; done
  busy=()
}
for run in $(seq 1 "$RUNS"); do
  busy_start
  before=$(syncs)
  cpu_before=()
  for p in "$pid" "${pids[@]}"; do cpu_before+=("$(cpu_ticks "$p")"); done
  faults_before=$(faults "$pid")
  line=$(${CLIENT_CPUS:+taskset -c "$CLIENT_CPUS"} "$tool" run "$port" "$SIGNERS" "$TRANSFERS" "$IN_FLIGHT")
  busy_stop
  after=$(syncs)
  seconds=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$line")
  confirmed=$(sed -E 's/.*confirmed=([0-9]+).*/\1/' <<<"$line")
  python3 - "$line" "$before" "$after" "$seconds" "$confirmed" <<'PY'
import sys
line, before, after, seconds, confirmed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
syncs = after - before
print(f"{line} log_syncs={syncs} syncs_per_second={syncs / seconds:.0f} transfers_per_sync={confirmed / max(syncs, 1):.1f}")
PY
  if [ "$PEERS" -gt 0 ]; then "$tool" level "$port" "${peer_ports[@]}" || true; fi
  cpu=()
  i=0
  for p in "$pid" "${pids[@]}"; do
    cpu+=("$(( ($(cpu_ticks "$p") - cpu_before[i]) * 1000000 / $(getconf CLK_TCK) / confirmed ))")
    i=$((i + 1))
  done
  echo "cpu_us_per_transfer primary=${cpu[0]}$([ "$PEERS" -gt 0 ] && echo " followers=${cpu[*]:1}")"
  echo "page_faults_per_transfer primary=$(python3 -c "print(f'{($(faults "$pid") - $faults_before) / $confirmed:.2f}')")"
done
if [ "$PEERS" -gt 0 ]; then
  # A block not announced reaches the peers only when they ask for it.
  echo "== blocks announced to the peers: $(grep -c '📡 Bloc #' "$tmp/out" || true) of $((RUNS * TRANSFERS)) transfers"
fi
