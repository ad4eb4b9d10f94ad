#!/usr/bin/env bash
# Gas per second of our engine (evm_bench) and of @ethereumjs/evm on the same bytecode.
# Usage: bench/evm/compare.sh [build-dir]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
echo "== zvm engine (one core)"
"$build/bench/evm/evm_bench" --benchmark_min_time=2 2>/dev/null | grep -E '^BM_'
echo "== @ethereumjs/evm"
cd "$root" && node bench/evm/compare.js
