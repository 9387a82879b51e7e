#!/usr/bin/env bash
# Installs what is missing, builds Tessaril and starts it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$top"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARIL_TESTS=OFF
cmake --build build/release -j "$(nproc)"
if [ -x build/release/qt/tessaril ]; then
  exec build/release/qt/tessaril "$@"
fi
echo "Tessaril has no application window yet: the foundation, media, drive operations, scan store,"
echo "file modules and source list are built, as libraries with their tests."
echo "Run 'bash scripts/run-tests.sh' to build and test what exists."
