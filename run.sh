#!/usr/bin/env bash
# Installs what is missing, builds, and starts one node on testnet defaults
# with its data in ./data (in the foreground; Ctrl-C stops it).
# BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target zanvo-network-chain -j "${JOBS:-$(nproc)}"
BIN="$BUILD_DIR/node/src/main/zanvo-network-chain"
if [ ! -x "$BIN" ]; then
  echo "The node program was not built: $BIN" >&2
  exit 1
fi
export NETWORK="${NETWORK:-testnet}"
export DATA_DIR="${DATA_DIR:-$PWD/data}"
export PORT="${PORT:-8080}"
echo "Starting the node: network $NETWORK, data in $DATA_DIR, listening on 0.0.0.0:$PORT (http://127.0.0.1:$PORT/)"
exec "$BIN"
