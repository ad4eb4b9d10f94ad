#!/usr/bin/env bash
# Installs what is missing, builds everything, runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps

JOBS="${JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$JOBS"

# The fuzz targets are built (not run) so they keep compiling.
if command -v clang++ >/dev/null 2>&1; then
  cmake -S . -B build-fuzz -G Ninja -DZANVO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-fuzz -j "$JOBS" --target fuzz_block fuzz_json fuzz_submit
fi

cd build
exec ctest --output-on-failure -j "$JOBS"
