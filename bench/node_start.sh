# Sourced by the bench scripts that start the node's test build: a free
# loopback port, a wait for a node's first answer, the log syncs a node
# counted, and (bench_node_start) one node on a data directory
# bench/durable's tool prepared. bench_node_start sets tmp, pid and port; on
# exit it kills the node and whatever the script left in $side.
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
# wait_health <port>: 0 once /health answers there, 1 after 30 s without.
wait_health() {
  for _ in $(seq 1 300); do
    curl -sf "http://127.0.0.1:$1/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
# log_syncs <file>: the log syncs counted in the file ZANVO_TEST_LOG_SYNCS_FILE
# names (0 before the first: the node creates it empty).
log_syncs() { local n; n=$(tr -d ' \n' <"$1" 2>/dev/null || true); echo "${n:-0}"; }

# Usage: bench_node_start <script name> <build dir> <node> <durable tool> <signers>
bench_node_start() {
  local name=$1 build=$2 node=$3 tool=$4 signers=$5
  command -v wrk >/dev/null || { echo "$name: wrk is missing (scripts/install-deps)"; exit 1; }
  for f in "$node" "$tool"; do
    [ -x "$f" ] || { echo "$name: build $f first (ninja -C $build zanvo-network-chain-test durable_bench)"; exit 1; }
  done
  tmp=$(mktemp -d)
  pid=
  side=
  trap '[ -n "$side" ] && kill $side 2>/dev/null; [ -n "$pid" ] && kill $pid 2>/dev/null; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
  "$tool" prepare "$tmp/data" "$signers"
  port=$(free_port)
  DATA_DIR="$tmp/data" PORT="$port" P2P_PORT=0 HTTPS_PORT=0 DISABLE_UPNP=1 ZANVO_TEST_INITIAL_WAIT_MS=999999999 \
    "$node" >"$tmp/out" 2>"$tmp/err" &
  pid=$!
  wait_health "$port" || { echo "node did not answer"; tail "$tmp/err"; exit 1; }
  echo "== node on port $port; $(nproc) cores (shared machine: figures vary with other load)"
}
