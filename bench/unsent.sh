#!/usr/bin/env bash
# Memory that answers their clients never read hold: clients from ADDRESSES
# loopback addresses (127.0.0.2 on) ask the logs of one block of LOGS logs
# (about 22 MB of answer for 60,000), IN_FLIGHT at a time, and read no more
# of an answer than its first bytes, until CLIENTS answers are held so or
# HOLD seconds have passed; a refused client closes. Prints the node's
# resident memory before, at its peak while the answers wait, and once the
# clients have closed; and how the clients were answered (logs, or -32005
# refusals by kind). The node program's test build, block production off.
# Mind the machine's memory: a node that holds every answer holds about
# CLIENTS times one answer.
# Usage: bench/unsent.sh [build-dir]   (default: build)
#   NODE=<binary>: run that node instead of the build's (figures before a change).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
LOGS="${LOGS:-60000}"
CLIENTS="${CLIENTS:-48}"
IN_FLIGHT="${IN_FLIGHT:-4}"
ADDRESSES="${ADDRESSES:-16}"
HOLD="${HOLD:-60}"

node="${NODE:-$BUILD/node/src/main/zanvo-network-chain-test}"
tool="$BUILD/bench/logs/logs_bench"
. bench/node_start.sh
bench_node_start bench/unsent.sh "$BUILD" "$node" "$tool" 1
read -r block _ < <("$tool" block "$port" "$LOGS")
echo "== block $block holds $LOGS logs; up to $CLIENTS unread answers, $IN_FLIGHT asked at a time from $ADDRESSES addresses, for ${HOLD} s"

python3 - "$port" "$pid" "$block" "$CLIENTS" "$IN_FLIGHT" "$ADDRESSES" "$HOLD" <<'PY'
import json, select, socket, sys, time

port, pid, block = int(sys.argv[1]), sys.argv[2], sys.argv[3]
clients, in_flight, addresses, hold = map(int, sys.argv[4:])

def rss_mb():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "eth_getLogs",
                   "params": [{"fromBlock": block, "toBlock": block}]})
request = (f"POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           f"Content-Length: {len(body)}\r\n\r\n{body}").encode()

def kind_of(first):
    text = first.decode(errors="replace")
    if '"result":[' in text:
        return "logs (held unread)"
    if "-32005" in text and '"message":"' in text:
        return "-32005 " + text.split('"message":"', 1)[1].split(":", 1)[0].split(" within", 1)[0]
    return "other: " + text[text.find("\r\n\r\n") + 4:][:80]

print(f"resident before: {rss_mb():.0f} MB")
opened, waiting, held, kinds = 0, {}, [], {}
peak, start = 0.0, time.monotonic()
while time.monotonic() < start + hold:
    while len(waiting) < in_flight and len(held) + len(waiting) < clients:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connecting: a small window
        s.bind((f"127.0.0.{2 + opened % addresses}", 0))
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        waiting[s] = b""
        opened += 1
    ready, _, _ = select.select(list(waiting), [], [], 0.5)
    for s in ready:
        got = s.recv(600 - len(waiting[s]))
        waiting[s] += got
        if got and len(waiting[s]) < 600 and b'"result":[' not in waiting[s] and b"-32005" not in waiting[s]:
            continue
        kind = kind_of(waiting.pop(s))
        kinds[kind] = kinds.get(kind, 0) + 1
        if kind.startswith("logs"):
            held.append(s)
        else:
            s.close()
    peak = max(peak, rss_mb())
print(f"resident at the peak while the answers wait: {peak:.0f} MB (at the end: {rss_mb():.0f} MB); "
      f"{len(held)} answers held unread after {time.monotonic() - start:.0f} s")
for kind, count in sorted(kinds.items()):
    print(f"  {count:4d} {kind}")
for s in held + list(waiting):
    s.close()
time.sleep(5)
print(f"resident 5 s after the clients closed: {rss_mb():.0f} MB")
PY
