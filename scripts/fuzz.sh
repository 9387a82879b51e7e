#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for the given number of seconds
# (default 300). Inputs are capped at 1 MiB; a crash, a sanitizer report, a leak or an
# allocation above 2 GiB fails the run.
set -euo pipefail
seconds=${1:-300}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
export CCACHE_BASEDIR="$top"
export CCACHE_NOHASHDIR=1

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DTESSARIL_FUZZ=ON -DTESSARIL_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$(nproc)"

shopt -s nullglob
for harness in build/fuzz/tests/*_fuzz; do
  name=$(basename "$harness" _fuzz)
  work="build/fuzz/corpus/$name"
  mkdir -p "$work"
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds+=("tests/fuzz/corpus/$name")
  echo "fuzz $name for ${seconds}s"
  "$harness" -max_total_time="$seconds" -max_len=1048576 -rss_limit_mb=2048 \
             -malloc_limit_mb=2048 -timeout=30 -print_final_stats=0 "$work" "${seeds[@]}" \
             2> "build/fuzz/$name.log" || { tail -50 "build/fuzz/$name.log"; exit 1; }
  tail -1 "build/fuzz/$name.log"
done
