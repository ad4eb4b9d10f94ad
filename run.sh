#!/usr/bin/env bash
# Installs what is missing, builds, and starts one node on testnet defaults
# with its data in ./data and UPnP off (in the foreground; Ctrl-C stops it).
# BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps
BUILD_DIR="${BUILD_DIR:-build}"
# Configured once: afterwards the build re-runs CMake by itself when a
# CMakeLists changes, so a node already built starts without that wait.
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD_DIR" --target zanvo-network-chain -j "${JOBS:-$(nproc)}"
BIN="$BUILD_DIR/node/src/main/zanvo-network-chain"
if [ ! -x "$BIN" ]; then
  echo "The node program was not built: $BIN" >&2
  exit 1
fi
export NETWORK="${NETWORK:-testnet}"
export DATA_DIR="${DATA_DIR:-$PWD/data}"
export PORT="${PORT:-8080}"
# A local test network: the node asks no router to open its ports to the
# internet unless told to (DISABLE_UPNP=0).
export DISABLE_UPNP="${DISABLE_UPNP:-1}"
upnp="off"; case "$DISABLE_UPNP" in 1|[Tt][Rr][Uu][Ee]) ;; *) upnp="on";; esac
echo "Starting the node: network $NETWORK, data in $DATA_DIR, listening on 0.0.0.0:$PORT (http://127.0.0.1:$PORT/), UPnP $upnp"
exec "$BIN"
