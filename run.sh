#!/usr/bin/env bash
# Installs what is missing, builds, and starts one node on testnet defaults
# with its data in ./data and UPnP off (in the foreground; Ctrl-C stops it).
# Its arguments go to the node (./run.sh -n mainnet, ./run.sh --config FILE).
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
# The test network unless the user chose one: NETWORK (which the node reads
# before its command line) or -n/--network among the arguments, which go to
# the node as given.
network_arg="" config_arg="" previous=""
for arg in "$@"; do
  case "$previous" in -n|--network) network_arg="$arg" ;; -c|--config) config_arg="$arg" ;; esac
  case "$arg" in
    --network=*) network_arg="${arg#--network=}" ;; -n?*) network_arg="${arg#-n}" ;;
    --config=*) config_arg="${arg#--config=}" ;; -c?*) config_arg="${arg#-c}" ;;
  esac
  previous="$arg"
done
if [ -z "${NETWORK+set}" ] && [ -z "$network_arg" ]; then export NETWORK=testnet; fi
export DATA_DIR="${DATA_DIR:-$PWD/data}"
# A configuration file names its own data folder (its data_dir).
data="$DATA_DIR"
[ -z "$config_arg" ] || data="the data_dir of $config_arg"
# PORT wins over a configuration file's api_port, so it is set only when the
# user set it or no file names a port.
if [ -n "$config_arg" ] && [ -z "${PORT+set}" ]; then
  listening="on the api_port of $config_arg"
else
  export PORT="${PORT:-8080}"
  listening="on 0.0.0.0:$PORT (http://127.0.0.1:$PORT/)"
fi
# A local test network: the node asks no router to open its ports to the
# internet unless told to (DISABLE_UPNP=0).
export DISABLE_UPNP="${DISABLE_UPNP:-1}"
upnp="off"; case "$DISABLE_UPNP" in 1|[Tt][Rr][Uu][Ee]) ;; *) upnp="on";; esac
echo "Starting the node: network ${NETWORK-$network_arg}, data in $data, listening $listening, UPnP $upnp"
exec "$BIN" "$@"
