#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then gives each fuzz harness a short run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh

# A fresh clone in another folder still hits the compiler cache.
export CCACHE_BASEDIR="$top"
export CCACHE_NOHASHDIR=1
jobs=$(nproc)

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARIL_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_C_FLAGS="-O1"
cmake --build build/asan -j "$jobs"

# Parsers of outside data: each harness runs briefly in CI; scripts/fuzz.sh runs them longer.
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"

# Last, so that CTest's summary closes the output.
ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600
