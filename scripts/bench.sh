#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark, printing its figures: each program in
# build/bench/bench/ named *_bench, then the scripts that drive the programs against peer tools
# or through FUSE: bench_deep_scan.sh, bench_engine.sh, bench_xattr_memory.sh,
# bench_compressed_memory.sh, bench_clone.sh, bench_failing_reads.sh and bench_recovery_whole.sh.
#
# BENCH_ONLY=NAME runs one benchmark: a program by its name (deep_scan_bench and
# headless_scan_bench also run the scripts that drive them), or a script by its name without
# ".sh" (bench_clone, bench_failing_reads, ...). A name that matches none is an error.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
only=${BENCH_ONLY:-}
scripts=(bench_deep_scan bench_engine bench_xattr_memory bench_compressed_memory bench_clone
  bench_failing_reads bench_recovery_whole)
# The program a script runs, so that BENCH_ONLY=program also runs the scripts driving it.
declare -A script_program=([bench_deep_scan]=deep_scan_bench [bench_engine]=headless_scan_bench
  [bench_xattr_memory]=headless_scan_bench [bench_compressed_memory]=headless_scan_bench
  [bench_clone]= [bench_failing_reads]=headless_scan_bench [bench_recovery_whole]=headless_scan_bench)
if [[ -n "$only" ]]; then
  known=$(for s in bench/*_bench.cpp; do basename "$s" .cpp; done; printf '%s\n' "${scripts[@]}")
  if ! grep -qxF -- "$only" <<<"$known"; then
    echo "BENCH_ONLY=$only matches no benchmark; one of:" >&2
    sed 's/^/  /' <<<"$known" >&2
    exit 2
  fi
fi
# Whether the script $1 runs under BENCH_ONLY.
wanted() { [[ -z "$only" || "$only" == "$1" || "$only" == "${script_program[$1]}" ]]; }

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$top"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIL_TESTS=OFF -DTESSARIL_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
shopt -s nullglob
for b in build/bench/bench/*_bench; do
  [[ -n "$only" && "$(basename "$b")" != "$only" ]] && continue
  echo "== $(basename "$b")"
  "$b" "$@"
done

# Deep scan against the peer carver.
if wanted bench_deep_scan; then
  bash scripts/bench_deep_scan.sh build/bench/bench/deep_scan_bench
fi

# The engine as the application runs it, against the peer tools (EARLIER_DRIVER=path adds an
# earlier build's driver to the listings' rounds).
if wanted bench_engine; then
  bash scripts/bench_engine.sh build/bench/bench/headless_scan_bench
fi

# Peak memory of recovering large HFS+ attributes onto ext4.
if wanted bench_xattr_memory; then
  bash scripts/bench_xattr_memory.sh build/bench/bench/headless_scan_bench
fi

# Peak memory, time and disk use of recovering compressed HFS+ files onto ext4.
if wanted bench_compressed_memory; then
  bash scripts/bench_compressed_memory.sh build/bench/bench/headless_scan_bench
fi

# Cloning against dd and ddrescue, healthy and failing.
if wanted bench_clone; then
  bash scripts/bench_clone.sh build/bench/bench/clone_tool build/bench/bench/faulty_fuse
fi

# What unreadable areas cost a failing drive, through FUSE, in the parts that
# bench_failing_reads.sh lists at its head (EARLIER_DRIVER=path adds an earlier build's driver).
if wanted bench_failing_reads; then
  bash scripts/bench_failing_reads.sh build/bench/bench/headless_scan_bench build/bench/bench/faulty_fuse \
    "${EARLIER_DRIVER:-}"
fi

# What putting every recovered file in place whole costs, onto ext4: 60,500 small files and a
# deep scan's carved files (EARLIER_DRIVER=path runs an earlier build's driver alongside).
if wanted bench_recovery_whole; then
  bash scripts/bench_recovery_whole.sh build/bench/bench/headless_scan_bench ${EARLIER_DRIVER:+"$EARLIER_DRIVER"}
fi
