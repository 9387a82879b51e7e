#!/usr/bin/env bash
# Configures the one checked build in build/ci and builds the given targets (all when none):
# clang with AddressSanitizer and UndefinedBehaviorSanitizer, every object also carrying
# libFuzzer's coverage instrumentation, so that the same objects serve the test programs
# and the fuzz harnesses. JOBS caps the parallel compiles (default: every core).
# Debug information is kept to line tables: sanitizer reports still name file and line,
# while the several hundred statically linked test programs stay a fraction of the size.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# A fresh clone in another folder still hits the compiler cache. The coverage ignore list is
# an input of every object that the cache cannot see in the command line: its bytes are hashed.
export CCACHE_BASEDIR="$top"
export CCACHE_NOHASHDIR=1
export CCACHE_EXTRAFILES="$top/tests/fuzz/coverage_ignore.txt"

cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_C_FLAGS="-O1" \
      -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only" -DCMAKE_C_FLAGS_DEBUG="-gline-tables-only" \
      -DTESSARIL_SANITIZE=ON -DTESSARIL_FUZZ=ON -DTESSARIL_TESTS=ON >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build build/ci -j "${JOBS:-$(nproc)}" "${targets[@]}"
