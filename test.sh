#!/usr/bin/env bash
# Installs what is missing, builds everything, runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps

# The run may write only into ignored folders (build*, node_modules): a file a
# test or script leaves in the work tree fails it, named, before a commit can
# take it along.
untracked() { git ls-files --others --exclude-standard 2>/dev/null | sort || true; }
untracked_before=$(untracked)

# Under CI every prerequisite is installed, so a missing one fails the run
# (the tests read CI the same way).
ci() { [[ -n "${CI:-}" && "${CI}" != 0 && "${CI}" != false ]]; }
have_clang=true
command -v clang++ >/dev/null 2>&1 || have_clang=false
if ! $have_clang && ci; then
  echo "prerequisite missing: clang++ is not on PATH, so the fuzz targets cannot be built (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

JOBS="${JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$JOBS"

# The fuzz targets are built and run once over their seed corpora, so a seed
# that crashes fails the run (long runs: node/fuzz/run.sh).
if $have_clang; then
  cmake -S . -B build-fuzz -G Ninja -DZANVO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  mapfile -t fuzz_names < <(ls node/fuzz/corpus)
  cmake --build build-fuzz -j "$JOBS" --target "${fuzz_names[@]/#/fuzz_}"
  for name in "${fuzz_names[@]}"; do
    "build-fuzz/node/fuzz/fuzz_$name" -runs=0 "node/fuzz/corpus/$name" >"build-fuzz/seeds-$name.log" 2>&1 ||
      { echo "fuzz_$name failed on its seed corpus:"; tail -40 "build-fuzz/seeds-$name.log"; exit 1; }
  done
  echo "fuzz targets: ${#fuzz_names[@]} built, seed corpora run once"

  # Clang's thread-safety analysis over every edge source file (node/src but
  # the core, which takes no locks): their objects are compiled, at -O1, with
  # the analysis's findings as errors; nothing is linked or run.
  cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
    -DCMAKE_C_FLAGS_RELEASE=-O1 -DCMAKE_OPTIMIZE_DEPENDENCIES=ON -DZANVO_BUILD_SHELL=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety" >/dev/null
  mapfile -t edge_objects < <(ninja -C build-tsa -t targets all |
    sed -n 's#^\(node/src/[^:]*\.o\): .*#\1#p' | grep -Ev '^node/src/(ztypes|zcore)/')
  if [[ ${#edge_objects[@]} -eq 0 ]]; then
    echo "thread-safety check: no edge objects found in build-tsa" >&2
    exit 1
  fi
  ninja -C build-tsa -j "$JOBS" "${edge_objects[@]}"
  echo "thread-safety analysis: ${#edge_objects[@]} edge files compiled clean"
else
  echo "fuzz targets skipped: clang++ is not on PATH"
fi

status=0
(cd build && ctest --output-on-failure -j "$JOBS") || status=$?
left=$(comm -13 <(echo "$untracked_before") <(untracked))
if [[ -n "$left" ]]; then
  echo "the run left files in the work tree (write them under build/ or a temporary folder):" >&2
  echo "$left" >&2
  exit 1
fi
exit "$status"
