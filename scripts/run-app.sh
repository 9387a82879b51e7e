#!/usr/bin/env bash
# Installs what is missing, builds Tessaril and starts it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$top"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIL_TESTS=OFF -DTESSARIL_BENCH=ON
cmake --build build/release -j "$(nproc)"
if [ -x build/release/qt/tessaril ]; then
  exec build/release/qt/tessaril "$@"
fi
echo "Tessaril has no application window yet: the recovery engine is built, and"
echo "build/release/bench/headless_scan_bench drives it (see README.md)."
echo "Run 'bash scripts/run-tests.sh' to build and test what exists."
