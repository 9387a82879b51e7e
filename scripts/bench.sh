#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark program, printing its figures.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$top"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIL_TESTS=OFF -DTESSARIL_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
shopt -s nullglob
for b in build/bench/bench/*_bench; do
  # BENCH_ONLY=name runs one benchmark program.
  [[ -n "${BENCH_ONLY:-}" && "$(basename "$b")" != "$BENCH_ONLY" ]] && continue
  echo "== $(basename "$b")"
  "$b" "$@"
done

# Deep scan against the peer carver (scripts/bench_deep_scan.sh).
if [[ -z "${BENCH_ONLY:-}" || "$BENCH_ONLY" == deep_scan_bench ]]; then
  bash scripts/bench_deep_scan.sh build/bench/bench/deep_scan_bench
fi

# The engine as the application runs it, against the peer tools (scripts/bench_engine.sh;
# EARLIER_DRIVER=path adds an earlier build's driver to the listings' rounds).
if [[ -z "${BENCH_ONLY:-}" || "$BENCH_ONLY" == headless_scan_bench ]]; then
  bash scripts/bench_engine.sh build/bench/bench/headless_scan_bench
fi

# Peak memory of recovering large HFS+ attributes onto ext4 (scripts/bench_xattr_memory.sh).
if [[ -z "${BENCH_ONLY:-}" || "$BENCH_ONLY" == headless_scan_bench ]]; then
  bash scripts/bench_xattr_memory.sh build/bench/bench/headless_scan_bench
fi

# Peak memory, time and disk use of recovering compressed HFS+ files onto ext4
# (scripts/bench_compressed_memory.sh).
if [[ -z "${BENCH_ONLY:-}" || "$BENCH_ONLY" == headless_scan_bench ]]; then
  bash scripts/bench_compressed_memory.sh build/bench/bench/headless_scan_bench
fi

# Cloning against dd and ddrescue, healthy and failing (scripts/bench_clone.sh).
if [[ -z "${BENCH_ONLY:-}" || "$BENCH_ONLY" == clone_bench ]]; then
  bash scripts/bench_clone.sh build/bench/bench/clone_tool build/bench/bench/faulty_fuse
fi

# What one bad 4 KiB block costs a failing drive in requests, quick and deep scan with recovery
# (scripts/bench_failing_reads.sh; EARLIER_DRIVER=path adds an earlier build's driver).
if [[ -z "${BENCH_ONLY:-}" || "$BENCH_ONLY" == headless_scan_bench ]]; then
  bash scripts/bench_failing_reads.sh build/bench/bench/headless_scan_bench build/bench/bench/faulty_fuse \
    "${EARLIER_DRIVER:-}"
fi
