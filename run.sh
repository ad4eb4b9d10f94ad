#!/usr/bin/env bash
# Installs what is missing, builds, and starts one node on testnet defaults
# with its data in ./data (in the foreground; Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target zanvo-network-chain -j "${JOBS:-$(nproc)}" 2>/dev/null || true
BIN=build/node/src/main/zanvo-network-chain
if [ ! -x "$BIN" ]; then
  echo "The node program is not built yet."
  exit 1
fi
export NETWORK="${NETWORK:-testnet}"
export DATA_DIR="${DATA_DIR:-$PWD/data}"
export PORT="${PORT:-8080}"
echo "Starting the node: network $NETWORK, data in $DATA_DIR, HTTP on http://127.0.0.1:$PORT/"
exec "$BIN"
